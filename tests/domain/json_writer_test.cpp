#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "domain.hpp"

namespace quorvane {
namespace {

DeviceStatus initial_status() {
    DeviceStatus status;
    status.phase = DevicePhase::NoDevice;
    status.tunnel = TunnelState::Stopped;
    status.developer_image = DeveloperImageState::Unknown;
    status.dvt = DvtState::Stopped;
    status.message = "Connect an unlocked iPhone with a USB cable.";
    return status;
}

SimulationRequest stockholm_request() {
    SimulationRequest request;
    request.target = {59.3293, 18.0686, "Stockholm"};
    request.config.mode = SimulationMode::MicroRoute;
    request.config.radius_meters = 2;
    request.config.interval_seconds = 20;
    request.config.speed_meters_per_second = 0.1;
    return request;
}

std::chrono::system_clock::time_point noon_first_of_may() {
    using namespace std::chrono;
    return sys_days{year{2024} / May / 1} + 12h;
}

TEST(DeviceStatusJson, InitialStatusBytes) {
    EXPECT_EQ(to_json_text(initial_status()),
              R"({"phase":"noDevice","device":null,"tunnel":"stopped","developerImage":"unknown",)"
              R"("dvt":"stopped","simulation":null,"restoreRequired":false,"progress":0,)"
              R"("message":"Connect an unlocked iPhone with a USB cable."})");
}

TEST(DeviceStatusJson, TechnicalDetailsComeLastAfterMessage) {
    DeviceStatus status = initial_status();
    status.phase = DevicePhase::Error;
    status.tunnel = TunnelState::Error;
    status.dvt = DvtState::Error;
    status.restore_required = true;
    status.message = "Quorvane was interrupted while a simulated location may have been active.";
    status.technical_details =
        "Connect the authorized iPhone and run Stop and restore real location.";
    EXPECT_EQ(to_json_text(status),
              R"({"phase":"error","device":null,"tunnel":"error","developerImage":"unknown",)"
              R"("dvt":"error","simulation":null,"restoreRequired":true,"progress":0,)"
              R"("message":"Quorvane was interrupted while a simulated location may have been )"
              R"(active.","technicalDetails":"Connect the authorized iPhone and run Stop and )"
              R"(restore real location."})");
}

TEST(DeviceStatusJson, DeviceAndSimulationInFieldOrder) {
    DeviceStatus status = initial_status();
    status.phase = DevicePhase::LocationActive;
    status.device = DeviceInfo{"device-1",
                               "Ann's iPhone",
                               "iPhone 15",
                               "iPhone15,4",
                               "17.4.1",
                               ConnectionType::Network,
                               true,
                               true,
                               DeveloperModeState::Enabled,
                               "000080\u2022\u2022\u2022\u2022\u2022\u2022802E"};
    status.tunnel = TunnelState::Running;
    status.developer_image = DeveloperImageState::Mounted;
    status.dvt = DvtState::Ready;
    status.simulation = ActiveSimulation::from_request(stockholm_request(), noon_first_of_may());
    status.restore_required = true;
    status.progress = 100;
    status.message = "Location simulation is active.";
    EXPECT_EQ(
        to_json_text(status),
        R"({"phase":"locationActive","device":{"id":"device-1","name":"Ann's iPhone",)"
        R"("model":"iPhone 15","productType":"iPhone15,4","iosVersion":"17.4.1",)"
        R"("connectionType":"network","paired":true,"unlocked":true,"developerMode":"enabled",)"
        "\"maskedUdid\":\"000080\u2022\u2022\u2022\u2022\u2022\u2022802E\"},"
        R"("tunnel":"running","developerImage":"mounted","dvt":"ready",)"
        R"("simulation":{"latitude":59.3293,"longitude":18.0686,"label":"Stockholm",)"
        R"("startedAt":"2024-05-01T12:00:00Z","mode":"microRoute",)"
        R"("center":{"latitude":59.3293,"longitude":18.0686},"radiusMeters":2.0,)"
        R"("intervalSeconds":20,"speedMetersPerSecond":0.1,"paused":false,"distanceMeters":0.0,)"
        R"("updateCount":0,"route":[{"latitude":59.3293,"longitude":18.0686,"distanceMeters":0.0}]},)"
        R"("restoreRequired":true,"progress":100,"message":"Location simulation is active."})");
}

TEST(DeviceStatusJson, EscapesQuotesAndLineBreaks) {
    DeviceStatus status = initial_status();
    status.message = "Say \"hi\"\nthen go\\";
    status.technical_details = "tab\there";
    const std::string text = to_json_text(status);
    EXPECT_NE(text.find(R"("message":"Say \"hi\"\nthen go\\")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("technicalDetails":"tab\there")"), std::string::npos) << text;
}

TEST(DeviceStatusJson, InvalidUtf8IsWrittenAsReplacementCharacter) {
    DeviceStatus status = initial_status();
    status.message = "bad \xFF byte";
    std::string text;
    ASSERT_NO_THROW(text = to_json_text(status));
    EXPECT_NE(text.find("\"message\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << text;
}

TEST(DeviceStatusJson, EveryEnumerationText) {
    const std::pair<DevicePhase, const char*> phases[] = {
        {DevicePhase::NoDevice, "noDevice"},
        {DevicePhase::DeviceDetected, "deviceDetected"},
        {DevicePhase::DeviceLocked, "deviceLocked"},
        {DevicePhase::TrustRequired, "trustRequired"},
        {DevicePhase::DeveloperModeRequired, "developerModeRequired"},
        {DevicePhase::PreparingDeveloperServices, "preparingDeveloperServices"},
        {DevicePhase::StartingTunnel, "startingTunnel"},
        {DevicePhase::Ready, "ready"},
        {DevicePhase::ApplyingLocation, "applyingLocation"},
        {DevicePhase::LocationActive, "locationActive"},
        {DevicePhase::RestoringRealLocation, "restoringRealLocation"},
        {DevicePhase::Error, "error"},
    };
    for (auto [phase, text] : phases) {
        EXPECT_EQ(to_string(phase), text);
    }
    int busy = 0;
    for (auto [phase, text] : phases) {
        busy += is_busy(phase) ? 1 : 0;
    }
    EXPECT_EQ(busy, 5);
    EXPECT_TRUE(is_busy(DevicePhase::DeviceDetected));
    EXPECT_TRUE(is_busy(DevicePhase::RestoringRealLocation));
    EXPECT_FALSE(is_busy(DevicePhase::LocationActive));

    EXPECT_EQ(to_string(TunnelState::NotRequired), "notRequired");
    EXPECT_EQ(to_string(DeveloperImageState::NotMounted), "notMounted");
    EXPECT_EQ(to_string(DvtState::Checking), "checking");
    EXPECT_EQ(to_string(DeveloperModeState::Disabled), "disabled");
    EXPECT_EQ(to_string(CheckStatus::Warning), "warning");
    EXPECT_EQ(to_string(SimulationMode::PrecisionTest), "precisionTest");
    EXPECT_EQ(to_string(TravelProfile::Cycling), "cycling");
    EXPECT_EQ(to_string(RouteSpeedSource::RoadLimits), "roadLimits");
    EXPECT_EQ(to_string(TimeoutProfile::Patient), "patient");
}

TEST(EnvironmentReportJson, AbsentVersionsAsNullAndAbsentActionLeftOut) {
    EnvironmentReport report;
    report.platform = "linux x86_64";
    report.checks = {
        {"python", "Python runtime", CheckStatus::Ready, "Bundled runtime found.", std::nullopt},
        {"deviceService", "Device service", CheckStatus::Missing, "Not running.",
         "Start the service."},
    };
    report.all_ready = false;
    EXPECT_EQ(to_json_text(report),
              R"({"platform":"linux x86_64","pythonVersion":null,"pymobiledeviceVersion":null,)"
              R"("checks":[{"id":"python","label":"Python runtime","status":"ready",)"
              R"("detail":"Bundled runtime found."},{"id":"deviceService",)"
              R"("label":"Device service","status":"missing","detail":"Not running.",)"
              R"("action":"Start the service."}],"allReady":false})");
}

TEST(EnvironmentReportJson, NoChecksAndVersionsPresent) {
    EnvironmentReport report{"linux x86_64", "3.12.4", "10.3.0", {}, true};
    EXPECT_EQ(to_json_text(report),
              R"({"platform":"linux x86_64","pythonVersion":"3.12.4",)"
              R"("pymobiledeviceVersion":"10.3.0","checks":[],"allReady":true})");
}

TEST(RoutePointJson, RoadSpeedFieldsLeftOutWhenAbsent) {
    nlohmann::ordered_json bare = RoutePoint{1.5, -2.25, 10, std::nullopt, std::nullopt};
    EXPECT_EQ(dump_compact(bare), R"({"latitude":1.5,"longitude":-2.25,"distanceMeters":10.0})");
    nlohmann::ordered_json full = RoutePoint{1.5, -2.25, 10, 13.9, false};
    EXPECT_EQ(dump_compact(full), R"({"latitude":1.5,"longitude":-2.25,"distanceMeters":10.0,)"
                                  R"("roadSpeedMetersPerSecond":13.9,"speedLimitKnown":false})");
    nlohmann::ordered_json only_flag = RoutePoint{0, 0, 0, std::nullopt, true};
    EXPECT_EQ(dump_compact(only_flag),
              R"({"latitude":0.0,"longitude":0.0,"distanceMeters":0.0,"speedLimitKnown":true})");
}

TEST(ActiveSimulationJson, NonFiniteNumbersAsNull) {
    ActiveSimulation simulation = ActiveSimulation::from_request(stockholm_request());
    simulation.distance_meters = std::numeric_limits<double>::quiet_NaN();
    simulation.speed_meters_per_second = std::numeric_limits<double>::infinity();
    const std::string text = to_json_text(simulation);
    EXPECT_NE(text.find(R"("distanceMeters":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("speedMetersPerSecond":null)"), std::string::npos) << text;
}

TEST(SimulationModeJson, WrittenAsString) {
    EXPECT_EQ(dump_compact(nlohmann::ordered_json(SimulationMode::KovRoute)), R"("kovRoute")");
}

}  // namespace
}  // namespace quorvane

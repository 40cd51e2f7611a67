// start_configured_simulation against the simulated worker: the params the worker reads, the
// tunnel by iOS version, every class of worker failure, the clean-up of an uncertain start, and
// the recovery marker on disk. The simulated phone's own state says whether a location is left.
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "location_fixture.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

constexpr const char* kUdidParam = R"("udid":"00008110-0012345678ABCDEF")";
constexpr const char* kNotConfirmed =
    "The backend did not confirm that location simulation started.";
constexpr const char* kUncertain =
    "The start result is uncertain and automatic cleanup could not be confirmed. Use Try location "
    "restore in Devices.";
constexpr const char* kRestoreFirst =
    "Restore the previous location request before starting another one.";

SimulationRequest kov_request(KovRoutePlan plan, double speed) {
    SimulationRequest request = point_request(SimulationMode::KovRoute, 3, 2, speed, "route-seed");
    request.config.kov_route = std::move(plan);
    return request;
}

SimulationRequest road_limits_route() {
    KovRoutePlan plan;
    plan.profile = TravelProfile::Driving;
    plan.speed_source = RouteSpeedSource::RoadLimits;
    plan.variable_speed = true;
    plan.traffic_stops = true;
    plan.stops = {{59.33, 18.06, 30, 0.0}, {59.331, 18.062, 0, 250.0}};
    plan.path = {{59.33, 18.06, 0.0, 13.9, true},
                 {59.3305, 18.061, 120.5, 8.3, false},
                 {59.331, 18.062, 250.0, 8.3, true}};
    plan.total_distance_meters = 250.0;
    return kov_request(std::move(plan), 12.5);
}

SimulationRequest custom_speed_route() {
    KovRoutePlan plan;
    plan.profile = TravelProfile::Walking;
    plan.speed_source = RouteSpeedSource::Custom;
    plan.min_speed_meters_per_second = 1.0;
    plan.max_speed_meters_per_second = 2.0;
    plan.stops = {{59.33, 18.06, 0, 0.0}, {59.3305, 18.061, 5, 90.0}};
    plan.path = {{59.33, 18.06, 0.0, std::nullopt, std::nullopt},
                 {59.3305, 18.061, 90.0, std::nullopt, std::nullopt}};
    plan.total_distance_meters = 90.0;
    return kov_request(std::move(plan), 1.4);
}

class StartTest : public LocationTest {
  protected:
    // Ends a started simulation and checks that nothing is left behind.
    void stop_and_check_clean(PyMobileDeviceBridge& bridge) {
        auto stopped = bridge.stop_simulation();
        ASSERT_TRUE(stopped.ok()) << stopped.error().message;
        EXPECT_EQ(stopped->phase, DevicePhase::Ready);
        EXPECT_TRUE(phone_location().is_null());
        EXPECT_FALSE(marker_present());
    }
};

TEST_F(StartTest, EveryModeSendsExactlyTheParamsOfItsRequest) {
    struct Case {
        const char* name;
        SimulationRequest request;
        std::string params;
    };
    const std::vector<Case> cases = {
        {"fixed", point_request(SimulationMode::Fixed),
         R"({"interval_seconds":10,"kov_route":null,"latitude":59.3293,"longitude":18.0686,)"
         R"("mode":"fixed","radius_meters":2.0,"seed":null,"speed_meters_per_second":0.1,)" +
             std::string(kUdidParam) + "}"},
        {"precisionTest", point_request(SimulationMode::PrecisionTest, 5, 60, 0.02, "lab-7"),
         R"({"interval_seconds":60,"kov_route":null,"latitude":59.3293,"longitude":18.0686,)"
         R"("mode":"precisionTest","radius_meters":5.0,"seed":"lab-7",)"
         R"("speed_meters_per_second":0.02,)" +
             std::string(kUdidParam) + "}"},
        {"microRoute", point_request(SimulationMode::MicroRoute, 1.5, 15, 0.2),
         R"({"interval_seconds":15,"kov_route":null,"latitude":59.3293,"longitude":18.0686,)"
         R"("mode":"microRoute","radius_meters":1.5,"seed":null,"speed_meters_per_second":0.2,)" +
             std::string(kUdidParam) + "}"},
        {"kovRoute with road limits", road_limits_route(),
         R"({"interval_seconds":2,"kov_route":{"fixed_speed_meters_per_second":12.5,)"
         R"("max_speed_meters_per_second":12.5,"min_speed_meters_per_second":12.5,"path":[)"
         R"({"distance_meters":0.0,"latitude":59.33,"longitude":18.06,)"
         R"("road_speed_meters_per_second":13.9,"speed_limit_known":true},)"
         R"({"distance_meters":120.5,"latitude":59.3305,"longitude":18.061,)"
         R"("road_speed_meters_per_second":8.3,"speed_limit_known":false},)"
         R"({"distance_meters":250.0,"latitude":59.331,"longitude":18.062,)"
         R"("road_speed_meters_per_second":8.3,"speed_limit_known":true}],)"
         R"("profile":"driving","speed_source":"roadLimits","stops":[)"
         R"({"dwell_seconds":30,"latitude":59.33,"longitude":18.06,"route_distance_meters":0.0},)"
         R"({"dwell_seconds":0,"latitude":59.331,"longitude":18.062,)"
         R"("route_distance_meters":250.0}],"total_distance_meters":250.0,"traffic_stops":true,)"
         R"("variable_speed":true},"latitude":59.3293,"longitude":18.0686,"mode":"kovRoute",)"
         R"("radius_meters":3.0,"seed":"route-seed","speed_meters_per_second":12.5,)" +
             std::string(kUdidParam) + "}"},
        {"kovRoute at a custom speed without road data", custom_speed_route(),
         R"({"interval_seconds":2,"kov_route":{"fixed_speed_meters_per_second":1.4,)"
         R"("max_speed_meters_per_second":2.0,"min_speed_meters_per_second":1.0,"path":[)"
         R"({"distance_meters":0.0,"latitude":59.33,"longitude":18.06,)"
         R"("road_speed_meters_per_second":null,"speed_limit_known":null},)"
         R"({"distance_meters":90.0,"latitude":59.3305,"longitude":18.061,)"
         R"("road_speed_meters_per_second":null,"speed_limit_known":null}],)"
         R"("profile":"walking","speed_source":"custom","stops":[)"
         R"({"dwell_seconds":0,"latitude":59.33,"longitude":18.06,"route_distance_meters":0.0},)"
         R"({"dwell_seconds":5,"latitude":59.3305,"longitude":18.061,)"
         R"("route_distance_meters":90.0}],"total_distance_meters":90.0,"traffic_stops":false,)"
         R"("variable_speed":false},"latitude":59.3293,"longitude":18.0686,"mode":"kovRoute",)"
         R"("radius_meters":3.0,"seed":"route-seed","speed_meters_per_second":1.4,)" +
             std::string(kUdidParam) + "}"},
    };
    auto& bridge = ready_bridge();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = bridge.start_configured_simulation(c.request);
        ASSERT_TRUE(started.ok()) << started.error().message << " "
                                  << ipc_error_text(started.error());
        EXPECT_EQ(sent_params("start_location"), c.params);
        EXPECT_EQ(started->phase, DevicePhase::LocationActive);
        ASSERT_TRUE(started->simulation.has_value());
        EXPECT_EQ(started->simulation->mode, c.request.config.mode);
        EXPECT_TRUE(started->restore_required);
        EXPECT_TRUE(marker_present());
        EXPECT_TRUE(phone_location().is_object()) << "the phone shows the simulated location";
        stop_and_check_clean(bridge);
    }
}

TEST_F(StartTest, AConfirmedStartRecordsTheSimulation) {
    auto& bridge = ready_bridge();
    auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(
        stable_json(*started),
        R"({"phase":"locationActive","device":{"id":"<id>","name":"Quorvane Test iPhone",)"
        R"("model":"iPhone 15","productType":"iPhone15,4","iosVersion":"17.4",)"
        R"("connectionType":"usb","paired":true,"unlocked":true,"developerMode":"enabled",)"
        R"("maskedUdid":"000081••••••CDEF"},"tunnel":"running","developerImage":"notMounted",)"
        R"("dvt":"ready","simulation":{"latitude":59.3293,"longitude":18.0686,)"
        R"("label":"Stockholm","startedAt":"<time>","mode":"fixed","center":{"latitude":59.3293,)"
        R"("longitude":18.0686},"radiusMeters":2.0,"intervalSeconds":10,)"
        R"("speedMetersPerSecond":0.1,"paused":false,"distanceMeters":0.0,"updateCount":0,)"
        R"("route":[{"latitude":59.3293,"longitude":18.0686,"distanceMeters":0.0}]},)"
        R"("restoreRequired":true,"progress":100,"message":"Location simulation is active."})");
    EXPECT_EQ(bridge.snapshot(), *started);
}

TEST_F(StartTest, TheTunnelIsStartedFromIos17AndTheMarkerIsWrittenBeforeTheWorkerIsAsked) {
    struct Case {
        const char* ios;
        bool tunnel;
    };
    for (const Case c :
         {Case{"15.8", false}, Case{"16.7", false}, Case{"17.0", true}, Case{"17.4", true}}) {
        SCOPED_TRACE(c.ios);
        scenario(phones({{{"ios_version", c.ios}}}));
        auto& bridge = ready_bridge();
        // When the coordinates are about to be applied, the marker is on disk and the worker
        // has not been asked yet.
        std::vector<bool> marker_at_applying;
        std::vector<std::size_t> starts_at_applying;
        on_status_ = [&](const DeviceStatus& status) {
            if (status.phase == DevicePhase::ApplyingLocation && status.progress == 88) {
                marker_at_applying.push_back(marker_present());
                std::size_t starts = 0;
                for (const auto& name : methods()) {
                    starts += name == "start_location" ? 1 : 0;
                }
                starts_at_applying.push_back(starts);
            }
        };
        const std::size_t before = recorder_.size();
        const std::size_t starts_before = [&] {
            std::size_t n = 0;
            for (const auto& name : methods()) {
                n += name == "start_location" ? 1 : 0;
            }
            return n;
        }();
        auto started =
            bridge.start_configured_simulation(point_request(SimulationMode::MicroRoute));
        on_status_ = nullptr;
        ASSERT_TRUE(started.ok()) << started.error().message;

        Strings expected;
        if (c.tunnel) {
            expected = {
                "startingTunnel 72 Starting the secure developer connection…",
                "applyingLocation 88 Applying coordinates…",
                "startingTunnel 72 Starting the secure developer connection… (Bridge stage: "
                "tunnel_start)",
                "startingTunnel 78 The developer tunnel is ready. (Bridge stage: tunnel_ready)",
                "startingTunnel 82 Checking the DVT developer service… (Bridge stage: dvt_connect)",
                "startingTunnel 86 DVT is ready. (Bridge stage: dvt_ready)",
            };
        } else {
            expected = {
                "applyingLocation 88 Applying coordinates…",
                "applyingLocation 82 Checking the DVT developer service… (Bridge stage: "
                "dvt_connect)",
                "applyingLocation 86 DVT is ready. (Bridge stage: dvt_ready)",
            };
        }
        expected.push_back(
            "applyingLocation 90 Applying coordinates… (Bridge stage: location_set)");
        expected.push_back(
            "applyingLocation 96 The location command was confirmed; finalizing… (Bridge stage: "
            "location_confirmed)");
        expected.push_back("locationActive 100 Location simulation is active.");
        EXPECT_EQ(recorder_.summaries_after(before), expected);
        EXPECT_EQ(started->tunnel, c.tunnel ? TunnelState::Running : TunnelState::NotRequired);
        EXPECT_EQ(started->dvt, c.tunnel ? DvtState::Ready : DvtState::Stopped);
        EXPECT_EQ(marker_at_applying, std::vector<bool>{true});
        EXPECT_EQ(starts_at_applying, std::vector<std::size_t>{starts_before});
        stop_and_check_clean(bridge);
    }
}

TEST_F(StartTest, TheTransportOfTheReplyGivesTheTunnelState) {
    struct Case {
        json reply;
        TunnelState tunnel;
    };
    const std::vector<Case> cases = {
        {{{"active", true}}, TunnelState::Running},
        {{{"active", true}, {"transport", "legacy"}}, TunnelState::NotRequired},
        {{{"active", true}, {"transport", 3}}, TunnelState::Running},
        {{{"active", true}, {"transport", "usb-mux"}}, TunnelState::Running},
    };
    auto& bridge = ready_bridge();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        scenario(
            {{"faults", {{{"method", "start_location"}, {"result", c.reply}, {"apply", true}}}}});
        auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
        ASSERT_TRUE(started.ok());
        EXPECT_EQ(started->tunnel, c.tunnel);
        stop_and_check_clean(bridge);
    }
}

// The worker's error codes, each mapped to its category, and what the start does after it.
enum class Outcome {
    Definite,        // no clean-up; the marker is removed
    CleanedUp,       // uncertain; the clean-up's clear confirmed, so the marker is removed
    LocationActive,  // the worker says a simulated location is active: the restore stays required
};

TEST_F(StartTest, WorkerFailuresByClass) {
    struct Case {
        const char* name;
        json fault;
        BridgeErrorCode code;
        Outcome outcome;
    };
    const auto error = [](const char* code) {
        return json{{"method", "start_location"}, {"error", code}};
    };
    const std::vector<Case> cases = {
        {"usbmux_unavailable", error("usbmux_unavailable"), BridgeErrorCode::UsbmuxUnavailable,
         Outcome::Definite},
        {"device_locked", error("device_locked"), BridgeErrorCode::DeviceLocked, Outcome::Definite},
        {"trust_required", error("trust_required"), BridgeErrorCode::TrustRequired,
         Outcome::Definite},
        {"trust_denied", error("trust_denied"), BridgeErrorCode::TrustDenied, Outcome::Definite},
        {"ddi_unavailable", error("ddi_unavailable"), BridgeErrorCode::DeveloperImageUnavailable,
         Outcome::Definite},
        {"developer_mode_required", error("developer_mode_required"),
         BridgeErrorCode::DeveloperModeRequired, Outcome::Definite},
        {"ddi_mount_failed", error("ddi_mount_failed"), BridgeErrorCode::DeveloperImageMountFailed,
         Outcome::Definite},
        {"privileges_required", error("privileges_required"),
         BridgeErrorCode::TunnelPrivilegesRequired, Outcome::Definite},
        {"tunnel_unavailable", error("tunnel_unavailable"), BridgeErrorCode::TunnelUnavailable,
         Outcome::Definite},
        {"invalid_coordinates", error("invalid_coordinates"), BridgeErrorCode::InvalidInput,
         Outcome::Definite},
        {"no_device", error("no_device"), BridgeErrorCode::NoDevice, Outcome::CleanedUp},
        {"connection_failed", error("connection_failed"), BridgeErrorCode::ConnectionFailed,
         Outcome::CleanedUp},
        {"dvt_entry_timeout", error("dvt_entry_timeout"), BridgeErrorCode::Timeout,
         Outcome::CleanedUp},
        {"location_apply_timeout", error("location_apply_timeout"),
         BridgeErrorCode::CoordinatesNotApplied, Outcome::CleanedUp},
        {"resource_cleanup_timeout", error("resource_cleanup_timeout"),
         BridgeErrorCode::LocationClearFailed, Outcome::CleanedUp},
        {"invalid_request", error("invalid_request"), BridgeErrorCode::InvalidResponse,
         Outcome::CleanedUp},
        {"an unknown code", error("mystery_code"), BridgeErrorCode::Internal, Outcome::CleanedUp},
        {"applied, then an error",
         {{"method", "start_location"}, {"error", "location_apply_timeout"}, {"apply", true}},
         BridgeErrorCode::CoordinatesNotApplied,
         Outcome::CleanedUp},
        {"a crash after applying",
         {{"method", "start_location"}, {"crash", "after_apply"}, {"stderr", "lost the tunnel"}},
         BridgeErrorCode::Internal,
         Outcome::CleanedUp},
        {"a reply without active true",
         {{"method", "start_location"}, {"result", {{"active", "true"}}}, {"apply", true}},
         BridgeErrorCode::InvalidResponse,
         Outcome::CleanedUp},
        {"an empty reply",
         {{"method", "start_location"}, {"result", json::object()}},
         BridgeErrorCode::InvalidResponse,
         Outcome::CleanedUp},
        {"a reply that is no object",
         {{"method", "start_location"}, {"result", json::array()}},
         BridgeErrorCode::InvalidResponse,
         Outcome::CleanedUp},
        {"simulation_active",
         {{"method", "start_location"}, {"error", "simulation_active"}, {"apply", true}},
         BridgeErrorCode::Busy,
         Outcome::LocationActive},
    };
    auto& bridge = ready_bridge();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario({{"faults", {c.fault}}});
        const std::size_t requests_before = methods().size();
        auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
        ASSERT_FALSE(started.ok());
        const BridgeError& error = started.error();
        EXPECT_EQ(error.code, c.code) << error.message;
        const DeviceStatus status = bridge.snapshot();
        EXPECT_EQ(status.phase, DevicePhase::Error);
        EXPECT_EQ(status.message, error.message) << "the status shows the returned error";
        EXPECT_EQ(status.technical_details, error.details);
        EXPECT_EQ(recorder_.last(), status);

        switch (c.outcome) {
            case Outcome::Definite:
                EXPECT_EQ(methods_after(requests_before), Strings{"start_location"})
                    << "no clean-up after a definite failure";
                break;
            case Outcome::CleanedUp:
                EXPECT_EQ(methods_after(requests_before),
                          (Strings{"start_location", "clear_location"}));
                if (c.code == BridgeErrorCode::InvalidResponse && c.fault.contains("result")) {
                    EXPECT_EQ(error.message, kNotConfirmed);
                }
                break;
            case Outcome::LocationActive:
                EXPECT_EQ(methods_after(requests_before), Strings{"start_location"});
                EXPECT_EQ(error.message, "A simulated location is already active.");
                break;
        }
        if (c.outcome == Outcome::LocationActive) {
            EXPECT_TRUE(status.restore_required);
            EXPECT_TRUE(marker_present()) << "the worker says a location is active";
            EXPECT_TRUE(phone_location().is_object());
            EXPECT_EQ(status.tunnel, TunnelState::Error);
            // Nothing else starts before the real location is restored.
            scenario(json::object());
            auto again = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
            ASSERT_FALSE(again.ok());
            EXPECT_EQ(again.error().message, kRestoreFirst);
            stop_and_check_clean(bridge);
        } else {
            EXPECT_FALSE(status.restore_required);
            EXPECT_FALSE(status.simulation.has_value());
            EXPECT_FALSE(marker_present());
            EXPECT_TRUE(phone_location().is_null()) << "nothing is left on the phone";
        }
    }
}

TEST_F(StartTest, AnUnconfirmedCleanUpKeepsTheRestoreRequirement) {
    struct Case {
        const char* name;
        json faults;
        std::string details;
    };
    const std::vector<Case> cases = {
        {"the clear answers active true",
         {{{"method", "start_location"}, {"result", {{"active", false}}}, {"apply", true}},
          {{"method", "clear_location"}, {"call", 1}, {"result", {{"active", true}, {"b", 1}}}}},
         std::string("Start: ") + kNotConfirmed +
             "; cleanup: Unexpected cleanup response: {\"active\":true,\"b\":1}"},
        {"both time out",
         {{{"method", "start_location"}, {"error", "dvt_entry_timeout"}, {"apply", true}},
          {{"method", "clear_location"}, {"call", 3}, {"error", "location_clear_timeout"}}},
         "Start: The DVT developer service did not open in time. (Bridge code: "
         "dvt_entry_timeout); cleanup: The iPhone did not confirm the cleared location in time. "
         "(Bridge code: location_clear_timeout)"},
        {"the worker crashes after applying, and again on the clear",
         {{{"method", "start_location"}, {"crash", "after_apply"}},
          {{"method", "clear_location"}, {"call", 5}, {"crash", "before_apply"}}},
         ""},
    };
    auto& bridge = ready_bridge();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario({{"faults", c.faults}});
        auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().code, BridgeErrorCode::CoordinatesNotApplied);
        EXPECT_EQ(started.error().message, kUncertain);
        if (!c.details.empty()) {
            EXPECT_EQ(started.error().details, c.details);
        }
        const DeviceStatus status = bridge.snapshot();
        EXPECT_EQ(summary(status), "error 0 " + std::string(kUncertain) + " (" +
                                       started.error().details.value_or("") + ")");
        EXPECT_TRUE(status.restore_required);
        EXPECT_EQ(status.tunnel, TunnelState::Error);
        EXPECT_TRUE(marker_present());
        EXPECT_TRUE(phone_location().is_object()) << "the location is still on the phone";

        scenario(json::object());
        const std::size_t requests_before = methods().size();
        auto refused = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, BridgeErrorCode::Busy);
        EXPECT_EQ(refused.error().message, kRestoreFirst);
        EXPECT_TRUE(methods_after(requests_before).empty());
        stop_and_check_clean(bridge);
    }
}

TEST_F(StartTest, ALocationLeftByACrashIsRestoredByTheNextRun) {
    scenario({{"faults",
               {{{"method", "start_location"}, {"call", 1}, {"crash", "after_apply"}},
                {{"method", "clear_location"}, {"call", 1}, {"crash", "before_apply"}}}}});
    {
        auto& bridge = ready_bridge();
        auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
        ASSERT_FALSE(started.ok());
        EXPECT_TRUE(bridge.snapshot().restore_required);
    }
    ASSERT_TRUE(marker_present());
    ASSERT_TRUE(phone_location().is_object());

    // The next run over the same data directory.
    auto& bridge = make_hooked_bridge();
    EXPECT_EQ(summary(recorder_.last()),
              "error 0 Quorvane was interrupted while a simulated location may have been active. "
              "(Connect the authorized iPhone and run Stop and restore real location.)");
    const std::size_t before = recorder_.size();
    const std::size_t requests_before = methods().size();
    auto stopped = bridge.stop_simulation();
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    EXPECT_EQ(recorder_.summaries_after(before),
              (Strings{"deviceDetected 20 iPhone detected. Checking authorization…",
                       "restoringRealLocation 50 Clearing simulated location…",
                       "restoringRealLocation 55 Clearing simulated location… (Bridge stage: "
                       "location_clear)",
                       "restoringRealLocation 90 The clear command was confirmed; finalizing… "
                       "(Bridge stage: location_clear_confirmed)",
                       "ready 100 The clear command completed. GPS may take a moment to settle."}));
    EXPECT_EQ(methods_after(requests_before), (Strings{"discover", "clear_location"}));
    EXPECT_FALSE(stopped->restore_required);
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(marker_present());
    ASSERT_TRUE(bridge.selected().has_value());
    EXPECT_EQ(bridge.selected()->ios_version, SemVer{}) << "the version is not read by a stop";
}

TEST_F(StartTest, RefusalsBeforeAnyDeviceWorkChangeNothing) {
    make_hooked_bridge();
    const auto refuse = [&](SimulationRequest request) {
        const std::size_t statuses = recorder_.size();
        const std::size_t requests = methods().size();
        const bool marker = marker_present();
        auto started = bridge_->start_configured_simulation(std::move(request));
        EXPECT_EQ(recorder_.size(), statuses) << "no event";
        EXPECT_EQ(methods().size(), requests) << "no worker request";
        EXPECT_EQ(marker_present(), marker);
        return started.ok() ? BridgeError() : started.error();
    };

    // The config is checked before the target.
    SimulationRequest bad = point_request(SimulationMode::Fixed, 9);
    bad.target.latitude = 91;
    EXPECT_EQ(refuse(bad).message, "Radius must be between 1 and 5 meters.");
    SimulationRequest far = point_request(SimulationMode::Fixed);
    far.target.latitude = 91;
    EXPECT_EQ(refuse(far).message, "Latitude must be between -90 and 90.");

    // No phone selected yet; with a restore pending the device is looked up first.
    EXPECT_EQ(refuse(point_request(SimulationMode::Fixed)).message,
              "Connect and authorize an iPhone before continuing.");
    leave_marker();
    make_hooked_bridge();
    EXPECT_EQ(refuse(point_request(SimulationMode::Fixed)).code, BridgeErrorCode::NoDevice);
    ASSERT_TRUE(bridge_->refresh().ok());
    const BridgeError pending = [&] {
        const std::size_t statuses = recorder_.size();
        auto started = bridge_->start_configured_simulation(point_request(SimulationMode::Fixed));
        EXPECT_EQ(recorder_.size(), statuses);
        return started.error();
    }();
    EXPECT_EQ(pending.code, BridgeErrorCode::Busy);
    EXPECT_EQ(pending.message, kRestoreFirst);
    EXPECT_TRUE(marker_present()) << "left as it was";
}

TEST_F(StartTest, AStartWhileAnotherOperationRunsIsRefusedUnlessItIsInvalid) {
    scenario({{"faults", {{{"method", "inspect"}, {"call", 2}, {"delay_ms", 600}}}}});
    auto& bridge = ready_bridge();
    auto refreshing = std::async(std::launch::async, [&] { return bridge.refresh(); });
    wait_for_request("inspect", 2);
    const std::size_t statuses = recorder_.size();

    auto busy = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message, kBusyText);
    auto invalid =
        bridge.start_configured_simulation(point_request(SimulationMode::Fixed, 2, 10, 5));
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message,
              "Micro Route speed must be between 0.02 and 0.2 meters per second.");
    EXPECT_EQ(recorder_.size(), statuses);
    ASSERT_TRUE(refreshing.get().ok());
    EXPECT_FALSE(marker_present());
    EXPECT_EQ(methods().back(), "inspect");
}

// A marker that cannot be written or removed ends the start in a status that matches the disk.
TEST_F(StartTest, AMarkerThatCannotBeWrittenLeavesNoBusyPhase) {
    scenario(phones({{{"ios_version", "17.4"}}}));
    auto& bridge = ready_bridge();
    std::filesystem::create_directories(data_dir_ / "location-restore-required.v1.tmp");
    const std::size_t requests = methods().size();
    auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, BridgeErrorCode::Internal);
    EXPECT_EQ(started.error().message, kMarkerFailure);
    EXPECT_TRUE(methods_after(requests).empty()) << "the worker is not asked";
    const DeviceStatus status = bridge.snapshot();
    EXPECT_EQ(status.phase, DevicePhase::Error) << "not left in startingTunnel";
    EXPECT_FALSE(is_busy(status.phase));
    EXPECT_FALSE(status.restore_required);
    EXPECT_EQ(status.tunnel, TunnelState::Stopped);
    EXPECT_EQ(status.message, kMarkerFailure);

    // Without a tunnel no event was applied at all.
    scenario(phones({{{"ios_version", "16.7"}}}));
    auto& legacy = ready_bridge();
    const std::size_t statuses = recorder_.size();
    auto refused = legacy.start_configured_simulation(point_request(SimulationMode::Fixed));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kMarkerFailure);
    EXPECT_EQ(recorder_.size(), statuses);
    EXPECT_EQ(legacy.snapshot().phase, DevicePhase::Ready);
}

TEST_F(StartTest, AMarkerThatCannotBeRemovedKeepsTheRestoreRequirement) {
    struct Case {
        const char* name;
        json fault;
        Strings requests;
    };
    const std::vector<Case> cases = {
        {"after a definite failure",
         {{"method", "start_location"}, {"call", 1}, {"error", "trust_required"}},
         {"start_location"}},
        {"after a confirmed clean-up",
         {{"method", "start_location"}, {"call", 2}, {"error", "connection_failed"}},
         {"start_location", "clear_location"}},
    };
    auto& bridge = ready_bridge();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario({{"faults", {c.fault}}});
        // Once the marker is written, something takes its place that cannot be unlinked.
        const auto marker = data_dir_ / "location-restore-required.v1";
        on_status_ = [&](const DeviceStatus& status) {
            if (status.phase == DevicePhase::ApplyingLocation && status.progress == 88) {
                std::filesystem::remove(marker);
                std::filesystem::create_directory(marker);
            }
        };
        const std::size_t requests = methods().size();
        auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
        on_status_ = nullptr;
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(methods_after(requests), c.requests);
        EXPECT_EQ(started.error().message, kMarkerFailure);
        const DeviceStatus status = bridge.snapshot();
        EXPECT_EQ(status.phase, DevicePhase::Error) << "not left in applyingLocation";
        EXPECT_TRUE(status.restore_required);
        EXPECT_EQ(status.message, kMarkerFailure);

        std::filesystem::remove(marker);
        stop_and_check_clean(bridge);
    }
}

// A stop cancels a running start and waits for it; the start still cleans up first.
TEST_F(StartTest, AStopCancelsARunningStartAndWaitsForItsCleanUp) {
    scenario({{"faults", {{{"method", "start_location"}, {"call", 1}, {"delay_ms", 20000}}}}});
    auto& bridge = ready_bridge();
    auto starting = std::async(std::launch::async, [&] {
        return bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
    });
    wait_for_request("start_location");
    const std::size_t requests = methods().size() - 1;
    const std::size_t before = recorder_.size();

    auto stopped = bridge.stop_simulation();
    auto started = starting.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, BridgeErrorCode::Cancelled);
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    EXPECT_EQ(methods_after(requests),
              (Strings{"start_location", "clear_location", "clear_location"}))
        << "the start's own clean-up, then the stop's clear";
    // The start's clean-up and failure come first, the stop's own events after them.
    EXPECT_EQ(recorder_.summaries_after(before),
              (Strings{"restoringRealLocation 55 Clearing simulated location… (Bridge stage: "
                       "location_clear)",
                       "restoringRealLocation 90 The clear command was confirmed; finalizing… "
                       "(Bridge stage: location_clear_confirmed)",
                       "error 0 The current device operation was cancelled.",
                       "restoringRealLocation 50 Clearing simulated location…",
                       "restoringRealLocation 55 Clearing simulated location… (Bridge stage: "
                       "location_clear)",
                       "restoringRealLocation 90 The clear command was confirmed; finalizing… "
                       "(Bridge stage: location_clear_confirmed)",
                       "ready 100 No active Quorvane session was recorded; a defensive clear "
                       "completed."}));
    EXPECT_EQ(stopped->message,
              "No active Quorvane session was recorded; a defensive clear completed.");
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(marker_present());
}

TEST_F(StartTest, AStopDuringTheCleanUpLeavesTheRestoreToTheStop) {
    scenario({{"faults",
               {{{"method", "start_location"},
                 {"call", 1},
                 {"error", "dvt_entry_timeout"},
                 {"apply", true}},
                {{"method", "clear_location"}, {"call", 1}, {"delay_ms", 20000}}}}});
    auto& bridge = ready_bridge();
    auto starting = std::async(std::launch::async, [&] {
        return bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
    });
    wait_for_request("clear_location");
    const std::size_t before = recorder_.size();

    auto stopped = bridge.stop_simulation();
    auto started = starting.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, kUncertain);
    ASSERT_TRUE(started.error().details.has_value());
    EXPECT_NE(started.error().details->find("cleanup: The current device operation was cancelled."),
              std::string::npos)
        << *started.error().details;
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    const Strings seen = recorder_.summaries_after(before);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(),
              "error 0 " + std::string(kUncertain) + " (" + *started.error().details + ")");
    EXPECT_EQ(seen.back(),
              "ready 100 The clear command completed. GPS may take a moment to settle.");
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(marker_present());
}

}  // namespace
}  // namespace quorvane::testing

// prepare(), environment() and repair_setup() against the simulated worker.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

class PrepareTest : public BridgeTest {};

TEST_F(PrepareTest, GoesThroughEveryStageToReady) {
    auto& bridge = make_bridge();
    ASSERT_TRUE(bridge.refresh().ok());
    const std::size_t before = recorder_.size();

    auto status = bridge.prepare();
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(recorder_.summaries_after(before),
              (Strings{
                  "preparingDeveloperServices 36 Preparing Developer Disk Image services…",
                  "preparingDeveloperServices 38 Connecting to the iPhone developer services… "
                  "(Bridge stage: lockdown_connect)",
                  "preparingDeveloperServices 42 Checking Developer Mode… "
                  "(Bridge stage: developer_mode_status)",
                  "preparingDeveloperServices 46 Checking the Developer Disk Image… "
                  "(Bridge stage: developer_image_status)",
                  "preparingDeveloperServices 50 Finishing the Developer Disk Image status check… "
                  "(Bridge stage: developer_image_status_close)",
                  "preparingDeveloperServices 56 Mounting the Developer Disk Image… "
                  "(Bridge stage: developer_image_mount)",
                  "preparingDeveloperServices 62 Verifying the Developer Disk Image… "
                  "(Bridge stage: developer_image_verify)",
                  "preparingDeveloperServices 66 Finishing Developer Disk Image verification… "
                  "(Bridge stage: developer_image_verify_close)",
                  "preparingDeveloperServices 68 Finishing developer service preparation… "
                  "(Bridge stage: lockdown_close)",
                  "ready 100 Developer services are ready.",
              }));
    for (const DeviceStatus& seen : recorder_.statuses()) {
        if (seen.phase == DevicePhase::PreparingDeveloperServices) {
            EXPECT_EQ(seen.developer_image, DeveloperImageState::Mounting);
            EXPECT_EQ(seen.dvt, DvtState::Stopped);
        }
    }
    EXPECT_EQ(stable_json(*status),
              R"({"phase":"ready","device":{"id":"<id>","name":"Quorvane Test iPhone",)"
              R"("model":"iPhone 15","productType":"iPhone15,4","iosVersion":"17.4",)"
              R"("connectionType":"usb","paired":true,"unlocked":true,"developerMode":"enabled",)"
              R"("maskedUdid":"000081••••••CDEF"},"tunnel":"stopped","developerImage":"mounted",)"
              R"("dvt":"stopped","simulation":null,"restoreRequired":false,"progress":100,)"
              R"("message":"Developer services are ready."})");
    EXPECT_NE(sim_.raw_requests().back().find(R"("method":"prepare","operation_id")"),
              std::string::npos);
    EXPECT_NE(sim_.raw_requests().back().find(R"("params":{"udid":"00008110-0012345678ABCDEF"})"),
              std::string::npos);
}

TEST_F(PrepareTest, TheTunnelStateFollowsTheVersion) {
    for (const char* version : {"16.7", "17.0"}) {
        SCOPED_TRACE(version);
        scenario(phones({{{"ios_version", version}}}));
        auto& bridge = make_bridge();
        ASSERT_TRUE(bridge.refresh().ok());
        auto status = bridge.prepare();
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status->tunnel,
                  std::string(version) == "16.7" ? TunnelState::NotRequired : TunnelState::Stopped);
    }
}

TEST_F(PrepareTest, FailuresMoveTheStatusToError) {
    struct Case {
        const char* name;
        json fault;
        BridgeErrorCode code;
        const char* summary;
        DeveloperImageState image;
        DvtState dvt;
    };
    ::setenv("HOME", "/home/someone", 1);  // the fixture restores it
    for (const Case& c : {
             Case{"mount fails",
                  {{"method", "prepare"}, {"error", "ddi_mount_failed"}},
                  BridgeErrorCode::DeveloperImageMountFailed,
                  "",
                  DeveloperImageState::Error,
                  DvtState::Stopped},
             Case{"readiness as text",
                  {{"method", "prepare"}, {"result", {{"developer_image_mounted", "true"}}}},
                  BridgeErrorCode::InvalidResponse,
                  "error 0 The backend did not confirm that developer services are ready.",
                  DeveloperImageState::Mounting,
                  DvtState::Stopped},
             Case{"connection lost",
                  {{"method", "prepare"},
                   {"error",
                    {{"code", "connection_failed"},
                     {"message", "Lost /home/someone/x at 59.32931"},
                     {"retryable", true}}}},
                  BridgeErrorCode::ConnectionFailed,
                  "",
                  DeveloperImageState::Mounting,
                  DvtState::Error},
         }) {
        SCOPED_TRACE(c.name);
        bridge_.reset();
        scenario({{"faults", {c.fault}}});
        auto& bridge = make_bridge();
        ASSERT_TRUE(bridge.refresh().ok());
        auto status = bridge.prepare();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, c.code);
        const DeviceStatus last = recorder_.last();
        EXPECT_EQ(last.phase, DevicePhase::Error);
        EXPECT_EQ(last.message, status.error().message);
        EXPECT_EQ(last.technical_details, status.error().details);
        EXPECT_EQ(last.developer_image, c.image);
        EXPECT_EQ(last.dvt, c.dvt);
        if (*c.summary != '\0') {
            EXPECT_EQ(summary(last), c.summary);
        }
        EXPECT_EQ(last.message.find("/home/someone"), std::string::npos) << last.message;
        EXPECT_EQ(last.message.find("59.32931"), std::string::npos) << last.message;
    }
}

TEST_F(PrepareTest, RefusalsLeaveTheStatusAlone) {
    auto& bridge = make_bridge();
    // No phone selected yet.
    auto unselected = bridge.prepare();
    ASSERT_FALSE(unselected.ok());
    EXPECT_EQ(unselected.error().code, BridgeErrorCode::NoDevice);
    EXPECT_EQ(unselected.error().message, "Connect and authorize an iPhone before continuing.");

    // A phone that has not trusted this computer.
    ::unlink(sim_.state_path().c_str());
    scenario(phones({{{"paired", false}, {"pairing", "pending"}}}));
    ASSERT_EQ(bridge.refresh()->phase, DevicePhase::TrustRequired);
    const std::size_t statuses = recorder_.size();
    auto untrusted = bridge.prepare();
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().code, BridgeErrorCode::TrustRequired);
    EXPECT_EQ(untrusted.error().message,
              "Unlock, trust, and enable Developer Mode on the iPhone first.");
    EXPECT_EQ(recorder_.size(), statuses);
    EXPECT_EQ(methods().back(), "pair") << "no prepare request was sent";
}

TEST_F(PrepareTest, ARestorePendingRefusesPreparation) {
    leave_marker();
    auto& bridge = make_bridge();
    auto refused = bridge.prepare();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, BridgeErrorCode::Busy);
    EXPECT_EQ(refused.error().message,
              "Restore the previous location request before preparing another session.");
    EXPECT_EQ(recorder_.size(), 1u);
}

// ---- Environment report and repair ----

class EnvironmentTest : public BridgeTest {
  protected:
    static std::string report_json(const EnvironmentReport& report) { return to_json_text(report); }
};

TEST_F(EnvironmentTest, EverythingReady) {
    auto& bridge = make_bridge();
    EXPECT_EQ(report_json(bridge.environment()),
              R"({"platform":"linux x86_64","pythonVersion":"Bundled CPython 3.13",)"
              R"("pymobiledeviceVersion":"10.3.0","checks":[)"
              R"({"id":"python","label":"Bundled runtime","status":"ready",)"
              R"("detail":"Private CPython runtime is included with Quorvane."},)"
              R"({"id":"pymobiledevice3","label":"pymobiledevice3","status":"ready",)"
              R"("detail":"Bundled version 10.3.0"},)"
              R"({"id":"appleDriver","label":"Apple USB driver","status":"ready",)"
              R"("detail":"Apple Mobile Device support is provided by macOS."},)"
              R"({"id":"deviceService","label":"Device service","status":"ready",)"
              R"("detail":"Apple USB device discovery is available."}],"allReady":true})");
    EXPECT_EQ(methods(), Strings{"discover"});
    EXPECT_EQ(recorder_.size(), 1u) << "the report applies no event";

    // No phone connected: discovery still works.
    scenario(phones(json::array()));
    EXPECT_TRUE(bridge.environment().all_ready);
}

TEST_F(EnvironmentTest, AMissingWorkerSendsNoRequest) {
    ::setenv("QUORVANE_SIDECAR", (sim_.path() / "nothing-here").c_str(), 1);
    auto& bridge = make_bridge(sim_.path() / "also-missing");
    EXPECT_EQ(
        report_json(bridge.environment()),
        R"({"platform":"linux x86_64","pythonVersion":"Bundled CPython 3.13",)"
        R"("pymobiledeviceVersion":"10.3.0","checks":[)"
        R"({"id":"python","label":"Bundled runtime","status":"missing",)"
        R"("detail":"The packaged device backend is missing or damaged.",)"
        R"("action":"Reinstall Quorvane from a trusted package"},)"
        R"({"id":"pymobiledevice3","label":"pymobiledevice3","status":"missing",)"
        R"("detail":"The packaged Quorvane device backend is missing. Reinstall Quorvane from a trusted package.",)"
        R"("action":"Reinstall Quorvane from a trusted package"},)"
        R"({"id":"appleDriver","label":"Apple USB driver","status":"ready",)"
        R"("detail":"Apple Mobile Device support is provided by macOS."},)"
        R"({"id":"deviceService","label":"Device service","status":"missing",)"
        R"("detail":"The packaged backend must be repaired before checking USB devices.",)"
        R"("action":"Reinstall Quorvane"}],"allReady":false})");
    EXPECT_TRUE(sim_.log().empty()) << "neither a version check nor a request";

    // A directory named by the variable is ignored in favour of the packaged executable.
    ::setenv("QUORVANE_SIDECAR", sim_.path().c_str(), 1);
    auto& packaged = make_bridge(simulator::executable_path());
    EXPECT_TRUE(packaged.environment().all_ready);
}

TEST_F(EnvironmentTest, AWorkerOfTheWrongVersion) {
    struct Case {
        json version;
        const char* detail;
    };
    for (const Case& c : {
             Case{{{"output", "9.9.9\n"}},
                  "The bundled Quorvane device backend failed its integrity check. (Detected "
                  "backend version: 9.9.9)"},
             Case{{{"output", "10.3.0-beta"}},
                  "The bundled Quorvane device backend failed its integrity check. (Detected "
                  "backend version: 10.3.0-beta)"},
             Case{{{"output", "10.3.0"}, {"exit_code", 3}},
                  "The bundled Quorvane device backend failed its integrity check. (Detected "
                  "backend version: 10.3.0)"},
             Case{{{"output", ""}},
                  "The bundled Quorvane device backend failed its integrity check."},
         }) {
        SCOPED_TRACE(c.version.dump());
        scenario({{"version", c.version}});
        auto& bridge = make_bridge();
        const EnvironmentReport report = bridge.environment();
        EXPECT_FALSE(report.all_ready);
        EXPECT_EQ(report.checks[1].status, CheckStatus::Missing);
        EXPECT_EQ(report.checks[1].detail, c.detail);
        EXPECT_EQ(report.checks[3].status, CheckStatus::Missing);
        EXPECT_TRUE(sim_.requests().empty());
    }
    // A failed check is not remembered: the next operation runs it again, and passes.
    scenario(json::object());
    const std::size_t checks = version_checks();
    EXPECT_TRUE(bridge_->environment().all_ready);
    EXPECT_EQ(version_checks(), checks + 1);
}

TEST_F(EnvironmentTest, APassingVersionIsSurroundedByWhiteSpace) {
    scenario({{"version", {{"output", "  10.3.0  \n"}}}});
    EXPECT_TRUE(make_bridge().environment().all_ready);
}

TEST_F(EnvironmentTest, AFailingDiscoveryIsAWarningWithoutTheWorkerCode) {
    scenario({{"faults",
               {{{"method", "discover"},
                 {"error",
                  {{"code", "usbmux_unavailable"},
                   {"message", "usbmuxd is not running."},
                   {"retryable", true}}}}}}});
    const EnvironmentReport report = make_bridge().environment();
    EXPECT_FALSE(report.all_ready);
    Json row;
    to_json(row, report.checks[3]);
    EXPECT_EQ(row.dump(),
              R"({"id":"deviceService","label":"Device service","status":"warning",)"
              R"("detail":"usbmuxd is not running.",)"
              R"("action":"Reconnect the iPhone, restart Apple device services, then retry"})");
}

TEST_F(EnvironmentTest, RepairRestartsTheWorkerAndChecksTheVersionAgain) {
    auto& bridge = make_bridge();
    ASSERT_TRUE(bridge.refresh().ok());
    ASSERT_EQ(version_checks(), 1u);
    const auto first_worker = sim_.worker_pids();
    ASSERT_EQ(first_worker.size(), 1u);

    auto report = bridge.repair_setup();
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report->all_ready);
    EXPECT_EQ(sim_.worker_pids().size(), 2u) << "the probe started a fresh worker";
    EXPECT_FALSE(simulator::process_alive(first_worker[0]));
    EXPECT_EQ(sim_.log_events("eof").size(), 1u) << "the old worker was stopped gracefully";
    EXPECT_EQ(version_checks(), 2u);
    EXPECT_EQ(bridge.snapshot().phase, DevicePhase::Ready) << "no event";

    // With no worker running it still returns the full report.
    bridge.worker()->stop_gracefully();
    auto again = bridge.repair_setup();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->checks.size(), 4u);
}

TEST_F(EnvironmentTest, RepairIsRefusedWhileARestoreIsPending) {
    leave_marker();
    auto& bridge = make_bridge();
    ASSERT_TRUE(bridge.refresh().ok());  // starts a worker
    auto refused = bridge.repair_setup();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, BridgeErrorCode::Busy);
    EXPECT_EQ(refused.error().message,
              "Restore the location request before repairing the Python setup.");
    EXPECT_TRUE(bridge.worker()->is_running());
}

}  // namespace
}  // namespace quorvane::testing

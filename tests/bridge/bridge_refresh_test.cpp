// refresh() against the simulated worker: discovery, identity, trust and classification, and the
// refresh while a restore is pending.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "location_fixture.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

constexpr const char* kSeveralPhones =
    "More than one iPhone is connected. Disconnect the others, then choose Check again.";

std::string device_json(const char* name, const char* version, bool paired, const char* mode,
                        const char* masked = "000081\u2022\u2022\u2022\u2022\u2022\u2022CDEF") {
    return std::string(R"({"id":"<id>","name":")") + name +
           R"(","model":"iPhone 15","productType":"iPhone15,4","iosVersion":")" + version +
           R"(","connectionType":"usb","paired":)" + (paired ? "true" : "false") +
           R"(,"unlocked":true,"developerMode":")" + mode + R"(","maskedUdid":")" + masked +
           R"("})";
}

// The placeholder identity of a phone that cannot be read because it is locked.
const std::string kLockedProvisional =
    R"({"id":"<id>","name":"Connected iPhone","model":"iPhone","productType":"Unknown",)"
    R"("iosVersion":"Unknown","connectionType":"usb","paired":false,"unlocked":false,)"
    R"("developerMode":"unknown","maskedUdid":"000081••••••CDEF"})";

class RefreshTest : public BridgeTest {};

TEST_F(RefreshTest, AReadyPhoneIsFoundIdentifiedAndClassified) {
    auto& bridge = make_bridge();
    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok()) << status.error().message;

    EXPECT_EQ(stable_json(*status),
              R"({"phase":"ready","device":)" +
                  device_json("Quorvane Test iPhone", "17.4", true, "enabled") +
                  R"(,"tunnel":"stopped","developerImage":"notMounted","dvt":"stopped",)"
                  R"("simulation":null,"restoreRequired":false,"progress":100,)"
                  R"("message":"Developer services are ready."})");
    EXPECT_EQ(recorder_.summaries_after(1),
              (Strings{"deviceDetected 20 iPhone detected. Checking authorization…",
                       "deviceDetected 12 iPhone detected. Reading Lockdown identity… "
                       "(Bridge stage: usbmux_lookup)",
                       "deviceDetected 20 Lockdown identity is available. "
                       "(Bridge stage: lockdown_identity)",
                       "deviceDetected 20 Lockdown identity is available. "
                       "(Bridge stage: lockdown_identity)",
                       "ready 100 Developer services are ready."}));
    // The provisional device, then the identified one with a new id.
    const auto statuses = recorder_.statuses();
    EXPECT_EQ(statuses[1].device->name, "Connected iPhone");
    EXPECT_EQ(statuses[4].device->name, "Quorvane Test iPhone");
    EXPECT_NE(statuses[1].device->id, statuses[4].device->id);
    EXPECT_EQ(recorder_.last(), *status);

    EXPECT_EQ(methods(), (Strings{"discover", "inspect"}));
    const auto raw = sim_.raw_requests();
    EXPECT_NE(raw[0].find(R"("method":"discover","operation_id")"), std::string::npos);
    EXPECT_NE(raw[0].find(R"("params":{})"), std::string::npos);
    EXPECT_NE(raw[1].find(R"("params":{"udid":"00008110-0012345678ABCDEF"})"), std::string::npos);

    ASSERT_TRUE(bridge.selected().has_value());
    EXPECT_EQ(bridge.selected()->udid.str(), kUdid);
    EXPECT_EQ(bridge.selected()->ios_version.to_string(), "17.4.0");
}

TEST_F(RefreshTest, NoPhoneGivesTheInitialStatusAndForgetsTheSelection) {
    auto& bridge = make_bridge();
    ASSERT_TRUE(bridge.refresh().ok());
    ASSERT_TRUE(bridge.selected().has_value());

    scenario(phones(json::array()));
    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, DeviceStateMachine::initial_status());
    EXPECT_FALSE(bridge.selected().has_value());
}

TEST_F(RefreshTest, TwoPhonesNeedASelectedOne) {
    scenario(phones({{{"udid", "PHONE-A"}}, {{"udid", "PHONE-B"}, {"connection", "network"}}}));
    auto& bridge = make_bridge();
    auto refused = bridge.refresh();
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(summary(*refused), std::string("error 0 ") + kSeveralPhones);
    EXPECT_FALSE(bridge.selected().has_value());

    // With one phone selected first, the same two phones keep that one.
    scenario(phones({{{"udid", "PHONE-B"}, {"connection", "network"}}}));
    ASSERT_TRUE(bridge.refresh().ok());
    scenario(phones({{{"udid", "PHONE-A"}},
                     {{"udid", "PHONE-B"}, {"connection", "network"}},
                     {{"udid", "PHONE-C"}}}));
    auto kept = bridge.refresh();
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->phase, DevicePhase::Ready);
    EXPECT_EQ(kept->device->connection_type, ConnectionType::Network);
    EXPECT_EQ(bridge.selected()->udid.str(), "PHONE-B");
}

TEST_F(RefreshTest, ALockedPhoneIsSelectedWithoutItsVersion) {
    scenario(phones({{{"locked", true}}}));
    auto& bridge = make_bridge();
    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(stable_json(*status),
              R"({"phase":"deviceLocked","device":)" + kLockedProvisional +
                  R"(,"tunnel":"stopped","developerImage":"unknown","dvt":"stopped",)"
                  R"("simulation":null,"restoreRequired":false,"progress":0,)"
                  R"("message":"Unlock the iPhone, then refresh."})");
    ASSERT_TRUE(bridge.selected().has_value());
    EXPECT_EQ(bridge.selected()->ios_version, SemVer{});
    // The provisional device keeps its id from detection into the lock.
    const auto statuses = recorder_.statuses();
    EXPECT_EQ(statuses[1].device->id, status->device->id);
}

TEST_F(RefreshTest, AnUntrustedPhoneIsAskedToTrustWithEachOutcome) {
    struct Case {
        const char* pairing;
        const char* summary;
    };
    for (const Case& c : {
             Case{"accept", "trustRequired 0 Tap Trust on the iPhone, then refresh."},
             Case{"pending", "trustRequired 0 Tap Trust on the iPhone, then refresh."},
             Case{"deny", "trustRequired 0 Tap Trust on the iPhone, then refresh."},
             Case{"locked", "deviceLocked 0 Unlock the iPhone, then refresh."},
             Case{"unconfirmed", "error 0 The device bridge did not confirm the Trust request."},
         }) {
        SCOPED_TRACE(c.pairing);
        ::unlink(sim_.state_path().c_str());  // a fresh, unpaired phone
        scenario(phones({{{"paired", false}, {"pairing", c.pairing}}}));
        auto& bridge = make_bridge();
        auto status = bridge.refresh();
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(summary(*status), c.summary);
        EXPECT_EQ(status->device->name, "Quorvane Test iPhone") << "the identified device";
        EXPECT_FALSE(status->device->paired);
        EXPECT_EQ(status->device->unlocked, status->phase != DevicePhase::DeviceLocked);
        EXPECT_EQ(methods().back(), "pair");
        EXPECT_NE(sim_.raw_requests().back().find(
                      R"("params":{"timeout":30,"udid":"00008110-0012345678ABCDEF"})"),
                  std::string::npos);
    }
    // After the accepted pairing the next refresh reads the paired phone and goes on.
    ::unlink(sim_.state_path().c_str());
    scenario(phones({{{"paired", false}, {"pairing", "accept"}}}));
    auto& bridge = make_bridge();
    ASSERT_EQ(bridge.refresh()->phase, DevicePhase::TrustRequired);
    auto next = bridge.refresh();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->phase, DevicePhase::Ready);
    EXPECT_TRUE(next->device->paired);
}

TEST_F(RefreshTest, InspectRefusingTrustRunsTheTrustFlowWithTheProvisionalDevice) {
    scenario({{"faults", {{{"method", "inspect"}, {"error", "trust_required"}}}},
              {"phones", {{{"paired", false}, {"pairing", "deny"}}}}});
    auto& bridge = make_bridge();
    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(summary(*status), "trustRequired 0 Tap Trust on the iPhone, then refresh.");
    EXPECT_EQ(status->device->name, "Connected iPhone");
    EXPECT_EQ(bridge.selected()->ios_version, SemVer{});
    EXPECT_EQ(methods(), (Strings{"discover", "inspect", "pair"}));
}

TEST_F(RefreshTest, ClassificationByVersionAndDeveloperMode) {
    struct Case {
        const char* version;
        json developer_mode;
        const char* phase;
        const char* tunnel;
    };
    for (const Case& c : {
             Case{"17.4", true, "ready", "stopped"},
             Case{"17", true, "ready", "stopped"},
             Case{"17.4", false, "developerModeRequired", "stopped"},
             Case{"16.7", true, "ready", "notRequired"},
             Case{"16.4", nullptr, "developerModeRequired", "stopped"},
             Case{"15.8.1", false, "ready", "notRequired"},
             Case{"17.0.0-beta", false, "developerModeRequired", "stopped"},
             Case{"17.0.0-beta", true, "ready", "notRequired"},
             Case{"16.0.0-beta", false, "ready", "notRequired"},
             Case{"17.2.1 (21C66)", true, "ready", "stopped"},
         }) {
        SCOPED_TRACE(std::string(c.version) + " " + c.developer_mode.dump());
        scenario(phones({{{"ios_version", c.version}, {"developer_mode", c.developer_mode}}}));
        auto& bridge = make_bridge();
        auto status = bridge.refresh();
        ASSERT_TRUE(status.ok());
        Json written;
        to_json(written, *status);
        EXPECT_EQ(written["phase"], c.phase);
        EXPECT_EQ(written["tunnel"], c.tunnel);
        EXPECT_EQ(status->device->ios_version, c.version) << "shown as reported";
        if (std::string(c.phase) == "developerModeRequired") {
            EXPECT_EQ(status->message,
                      "Enable Developer Mode in Privacy & Security, restart the iPhone, then "
                      "refresh.");
            EXPECT_EQ(status->developer_image, DeveloperImageState::NotMounted);
        }
    }
}

TEST_F(RefreshTest, AnUnreadableVersionFailsAndLeavesNoBusyPhase) {
    for (const char* version : {"banana", "17.1.2.3", ""}) {
        SCOPED_TRACE(version);
        scenario(phones({{{"ios_version", version}}}));
        auto& bridge = make_bridge();
        auto status = bridge.refresh();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, BridgeErrorCode::InvalidResponse);
        EXPECT_EQ(status.error().message, "The iPhone reported an unsupported iOS version.");
        const DeviceStatus last = recorder_.last();
        EXPECT_EQ(summary(last), "error 0 The iPhone reported an unsupported iOS version.");
        EXPECT_FALSE(is_busy(last.phase));
        EXPECT_EQ(last.device->name, "Connected iPhone") << "still the provisional device";
        EXPECT_EQ(bridge.snapshot(), last);
        EXPECT_FALSE(bridge.selected().has_value());
    }
}

TEST_F(RefreshTest, WorkerFailuresBecomeStatuses) {
    struct Case {
        const char* name;
        json faults;
        const char* summary;
    };
    for (const Case& c : {
             Case{"discover: no device",
                  {{{"method", "discover"}, {"error", "no_device"}}},
                  "noDevice 0 Connect an unlocked iPhone with a USB cable."},
             Case{"inspect: no device",
                  {{{"method", "inspect"}, {"error", "no_device"}}},
                  "noDevice 0 Connect an unlocked iPhone with a USB cable."},
             Case{"discover: unreadable",
                  {{{"method", "discover"}, {"result", {{"devices", {{{"udid", "A"}}}}}}}},
                  "error 0 The device bridge returned an unexpected response. "
                  "(missing field `connection_type`)"},
             Case{"inspect: unreadable",
                  {{{"method", "inspect"}, {"result", {{"product_version", "17.4"}}}}},
                  "error 0 The device bridge returned an unexpected response. "
                  "(missing field `connection_type`)"},
             Case{"invalid identifier",
                  {{{"method", "discover"},
                    {"result", {{"devices", {{{"udid", "bad_id"}, {"connection_type", "usb"}}}}}}}},
                  "error 0 The device service returned an invalid identifier."},
         }) {
        SCOPED_TRACE(c.name);
        scenario({{"faults", c.faults}});
        auto& bridge = make_bridge();
        auto status = bridge.refresh();
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(summary(*status), c.summary);
    }
}

TEST_F(RefreshTest, OutsideTextsAreRedacted) {
    // A raw identifier in a progress stage, and in the reader's text of an unreadable result.
    scenario({{"faults",
               {{{"method", "discover"},
                 {"progress", {{{"event", "device_detected"}, {"stage", kUdid}}}},
                 {"result", {{"devices", kUdid}}}}}}});
    auto& bridge = make_bridge();
    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok());
    for (const DeviceStatus& seen : recorder_.statuses()) {
        const std::string text = stable_json(seen);
        EXPECT_EQ(text.find(kUdid), std::string::npos) << text;
    }
    EXPECT_EQ(recorder_.statuses()[1].technical_details, "Bridge stage: <device-id>");
    EXPECT_EQ(status->message, "The device bridge returned an unexpected response.");
    ASSERT_TRUE(status->technical_details.has_value());
    EXPECT_NE(status->technical_details->find("<device-id>"), std::string::npos);
}

// ---- Restore pending ----

TEST_F(RefreshTest, ARestorePendingAfterARestartReadsThePhoneAndKeepsTheRequirement) {
    leave_marker();
    auto& bridge = make_bridge();
    const DeviceStatus first = bridge.snapshot();
    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(
        stable_json(*status),
        R"({"phase":"error","device":)" +
            device_json("Quorvane Test iPhone", "17.4", true, "enabled") +
            R"(,"tunnel":"error","developerImage":"notMounted","dvt":"error",)"
            R"("simulation":null,"restoreRequired":true,"progress":0,)"
            R"("message":"Quorvane was interrupted while a simulated location may have been active.",)"
            R"("technicalDetails":"Connect the authorized iPhone and run Stop and restore real location."})");
    EXPECT_EQ(methods(), (Strings{"discover", "inspect"})) << "no pairing, no status request";
    EXPECT_EQ(bridge.selected()->ios_version.to_string(), "17.4.0");
    EXPECT_EQ(summary(first), summary(*status));
}

TEST_F(RefreshTest, ARestorePendingWithALockedOrMissingPhone) {
    leave_marker();
    scenario(phones({{{"locked", true}}}));
    auto& bridge = make_bridge();
    auto locked = bridge.refresh();
    ASSERT_TRUE(locked.ok());
    EXPECT_EQ(locked->phase, DevicePhase::Error);
    EXPECT_TRUE(locked->restore_required);
    EXPECT_EQ(locked->device->name, "Connected iPhone");
    EXPECT_FALSE(locked->device->unlocked) << "the phone is shown as locked";
    EXPECT_EQ(locked->developer_image, DeveloperImageState::Unknown);
    EXPECT_EQ(bridge.selected()->ios_version, SemVer{});

    scenario(phones(json::array()));
    auto gone = bridge.refresh();
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(summary(*gone),
              "error 0 The iPhone disconnected while a simulated location may still be active. "
              "(Reconnect the same iPhone and run Stop and restore real location.)");
    EXPECT_TRUE(gone->restore_required);
    EXPECT_TRUE(gone->device.has_value()) << "the device is kept while a restore is pending";
    EXPECT_FALSE(bridge.selected().has_value());

    scenario(phones({{{"udid", "PHONE-A"}}, {{"udid", "PHONE-B"}}}));
    ASSERT_TRUE(bridge.refresh().ok());  // nothing selected now: two phones are ambiguous
    EXPECT_EQ(summary(recorder_.last()), std::string("error 0 ") + kSeveralPhones);
    EXPECT_TRUE(recorder_.last().restore_required);
}

TEST_F(RefreshTest, ARestorePendingKeepsTheSelectionWhenTwoPhonesAreAmbiguous) {
    // A start whose outcome stays uncertain: the location may be on the phone, and clearing it
    // failed too, so a restore is pending.
    scenario({{"faults",
               {{{"method", "start_location"},
                 {"call", 1},
                 {"error", "connection_failed"},
                 {"apply", true}},
                {{"method", "clear_location"}, {"call", 1}, {"error", "location_clear_timeout"}}}}});
    auto& bridge = make_bridge();
    ASSERT_TRUE(bridge.refresh().ok());
    ASSERT_FALSE(bridge.start_configured_simulation(point_request(SimulationMode::Fixed)).ok());
    ASSERT_TRUE(bridge.snapshot().restore_required);
    scenario(phones({{{"udid", "PHONE-A"}}, {{"udid", "PHONE-B"}}}));
    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(summary(*status), std::string("error 0 ") + kSeveralPhones);
    EXPECT_TRUE(status->restore_required);
    ASSERT_TRUE(bridge.selected().has_value()) << "kept, unlike the ordinary refresh";
    EXPECT_EQ(bridge.selected()->udid.str(), kUdid);
}

class RestorePendingSimulationTest : public BridgeTest {
  protected:
    // Starts a simulation on the simulated phone.
    void start_simulation(PyMobileDeviceBridge& bridge) {
        ASSERT_TRUE(bridge.refresh().ok());
        auto started = bridge.start_configured_simulation(point_request(SimulationMode::MicroRoute));
        ASSERT_TRUE(started.ok()) << started.error().message;
    }
};

TEST_F(RestorePendingSimulationTest, ARunningSimulationIsRefreshedFromTheWorkersStatus) {
    auto& bridge = make_bridge();
    start_simulation(bridge);
    sim_.advance_clock(std::chrono::seconds(35));
    const std::size_t requests_before = methods().size();

    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(summary(*status), "locationActive 100 Location simulation is active.");
    EXPECT_TRUE(status->restore_required);
    ASSERT_TRUE(status->simulation.has_value());
    EXPECT_EQ(status->simulation->label, "Stockholm");
    EXPECT_GE(status->simulation->update_count, 1u);
    EXPECT_EQ(status->simulation->mode, SimulationMode::MicroRoute);
    const auto all = methods();
    EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(requests_before), all.end()),
              Strings{"status"})
        << "no identity refresh after a successful status";
}

TEST_F(RestorePendingSimulationTest, AWorkerThatEndedReportsTheRiskAndKeepsTheSimulation) {
    auto& bridge = make_bridge();
    start_simulation(bridge);
    bridge.worker()->stop_gracefully();

    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(summary(*status),
              "error 0 The device connection stopped while location may still be simulated. "
              "(Keep the iPhone connected and run Stop and restore real location.)");
    EXPECT_TRUE(status->restore_required);
    EXPECT_TRUE(status->simulation.has_value());
    EXPECT_EQ(status->tunnel, TunnelState::Error);
    EXPECT_EQ(methods().back(), "inspect") << "the identity was read again";
}

TEST_F(RestorePendingSimulationTest, AWorkerWithoutTheSimulationKeepsTheRestoreRequired) {
    auto& bridge = make_bridge();
    start_simulation(bridge);
    // A new worker process knows nothing of the simulation the old one ran.
    bridge.worker()->stop_gracefully();
    auto backend = bridge.resolve_backend();
    ASSERT_TRUE(backend.ok());
    ASSERT_TRUE(bridge.worker()
                    ->request_with_progress(*backend, "discover", json::object(),
                                            std::chrono::seconds(35), {})
                    .ok());

    auto status = bridge.refresh();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, BridgeErrorCode::TunnelUnavailable);
    EXPECT_EQ(summary(recorder_.last()),
              "error 0 The device bridge stopped while location may still be simulated.");
    EXPECT_TRUE(recorder_.last().restore_required);
    EXPECT_TRUE(recorder_.last().simulation.has_value());
    EXPECT_EQ(methods().back(), "status");
}

TEST_F(RestorePendingSimulationTest, StatusFailuresFallBackToTheIdentityRefresh) {
    auto& bridge = make_bridge();
    start_simulation(bridge);
    scenario({{"faults", {{{"method", "status"}, {"result", {{"active", false}}}}}}});
    auto unreadable = bridge.refresh();
    ASSERT_FALSE(unreadable.ok()) << "an unreadable status reply fails the refresh";
    EXPECT_EQ(unreadable.error().message, "The device bridge returned an unexpected response.");
    EXPECT_EQ(bridge.snapshot().phase, DevicePhase::LocationActive) << "no event applied";

    scenario({{"faults", {{{"method", "status"}, {"error", "no_device"}}}}});
    auto gone = bridge.refresh();
    ASSERT_TRUE(gone.ok());
    EXPECT_TRUE(gone->restore_required);
    EXPECT_TRUE(gone->simulation.has_value());
    EXPECT_EQ(gone->device->name, "Quorvane Test iPhone") << "identity read again";
    EXPECT_EQ(bridge.selected()->udid.str(), kUdid);
}

}  // namespace
}  // namespace quorvane::testing

// stop_simulation against the simulated worker: the defensive clear, what counts as a confirmed
// clear, the phone found by a stop, and the recovery marker. After every successful stop the
// simulated phone shows its real location.
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "location_fixture.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

constexpr const char* kCleared = "The clear command completed. GPS may take a moment to settle.";
constexpr const char* kNoSession =
    "No active Quorvane session was recorded; a defensive clear completed.";
constexpr const char* kUnconfirmed =
    "The device bridge did not confirm that the simulated location was cleared.";

class StopTest : public LocationTest {
  protected:
    PyMobileDeviceBridge& started_bridge() {
        auto& bridge = ready_bridge();
        auto started =
            bridge.start_configured_simulation(point_request(SimulationMode::MicroRoute));
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
        return bridge;
    }
};

TEST_F(StopTest, AStopRestoresTheRealLocationAndStopsTheWorker) {
    auto& bridge = started_bridge();
    ASSERT_TRUE(phone_location().is_object());
    const std::size_t before = recorder_.size();
    const std::size_t requests = methods().size();

    auto stopped = bridge.stop_simulation();
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    EXPECT_EQ(recorder_.summaries_after(before),
              (Strings{"restoringRealLocation 50 Clearing simulated location…",
                       "restoringRealLocation 55 Clearing simulated location… (Bridge stage: "
                       "location_clear)",
                       "restoringRealLocation 90 The clear command was confirmed; finalizing… "
                       "(Bridge stage: location_clear_confirmed)",
                       std::string("ready 100 ") + kCleared}));
    EXPECT_EQ(methods_after(requests), Strings{"clear_location"});
    EXPECT_EQ(sent_params("clear_location"), R"({"udid":"00008110-0012345678ABCDEF"})");
    EXPECT_FALSE(stopped->restore_required);
    EXPECT_FALSE(stopped->simulation.has_value());
    EXPECT_EQ(stopped->tunnel, TunnelState::Stopped);
    EXPECT_EQ(stopped->dvt, DvtState::Stopped);
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(marker_present());
    EXPECT_FALSE(bridge.worker()->is_running());
    EXPECT_EQ(graceful_exits(), 1u) << "the worker was closed, not killed";
    EXPECT_TRUE(bridge.selected().has_value()) << "the phone stays selected";
}

TEST_F(StopTest, AStopWithNothingRecordedIsADefensiveClear) {
    auto& bridge = ready_bridge();
    const std::size_t requests = methods().size();
    auto stopped = bridge.stop_simulation();
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(methods_after(requests), Strings{"clear_location"}) << "sent all the same";
    EXPECT_EQ(summary(*stopped), std::string("ready 100 ") + kNoSession);
    EXPECT_FALSE(marker_present());
}

TEST_F(StopTest, OnlyActiveFalseConfirmsTheClear) {
    struct Case {
        json reply;
        bool confirmed;
        bool had_session;
    };
    const std::vector<Case> cases = {
        {{{"active", false}, {"was_active", true}}, true, true},
        {{{"active", false}, {"was_active", false}}, true, false},
        {{{"active", false}}, true, false},
        {{{"active", false}, {"was_active", 1}}, true, false},
        {{{"active", false}, {"was_active", "true"}}, true, false},
        {{{"active", "false"}}, false, false},
        {{{"active", nullptr}}, false, false},
        {{{"active", 0}}, false, false},
        {{{"active", true}}, false, false},
        {json::object(), false, false},
        {json::array({false}), false, false},
        {json(false), false, false},
    };
    auto& bridge = ready_bridge();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        scenario({{"faults", {{{"method", "clear_location"}, {"result", c.reply}}}}});
        auto stopped = bridge.stop_simulation();
        const DeviceStatus status = bridge.snapshot();
        if (c.confirmed) {
            ASSERT_TRUE(stopped.ok());
            EXPECT_EQ(stopped->message, c.had_session ? kCleared : kNoSession);
            EXPECT_FALSE(status.restore_required);
            EXPECT_FALSE(marker_present());
        } else {
            ASSERT_FALSE(stopped.ok());
            EXPECT_EQ(stopped.error().code, BridgeErrorCode::InvalidResponse);
            EXPECT_EQ(stopped.error().message, kUnconfirmed);
            EXPECT_EQ(summary(status), std::string("error 0 ") + kUnconfirmed);
            EXPECT_TRUE(status.restore_required) << "the clear was not confirmed";
        }
    }
}

TEST_F(StopTest, ARestorePendingBeforeTheStopCountsAsASession) {
    // The worker reports nothing active, but the previous run left the marker.
    leave_marker();
    scenario({{"faults",
               {{{"method", "clear_location"},
                 {"result", {{"active", false}, {"was_active", false}}}}}}});
    auto& bridge = make_hooked_bridge();
    auto stopped = bridge.stop_simulation();
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    EXPECT_EQ(stopped->message, kCleared);
    EXPECT_FALSE(marker_present());
}

TEST_F(StopTest, AFailedClearKeepsEverythingForTheNextStop) {
    auto& bridge = started_bridge();
    scenario(
        {{"faults",
          {{{"method", "clear_location"}, {"call", 1}, {"error", "location_clear_timeout"}}}}});
    auto stopped = bridge.stop_simulation();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, BridgeErrorCode::LocationClearFailed);
    const DeviceStatus status = bridge.snapshot();
    EXPECT_EQ(summary(status),
              "error 0 The iPhone did not confirm the cleared location in time. (Bridge code: "
              "location_clear_timeout)");
    EXPECT_TRUE(status.restore_required);
    EXPECT_TRUE(status.simulation.has_value()) << "the record is kept";
    EXPECT_TRUE(marker_present());
    EXPECT_TRUE(phone_location().is_object());

    auto again = bridge.stop_simulation();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->message, kCleared);
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(marker_present());
}

TEST_F(StopTest, WithoutASelectedPhoneTheStopFindsOne) {
    struct Case {
        const char* name;
        json phones;
        std::string error;  // empty: the stop succeeds
    };
    const std::vector<Case> cases = {
        {"none connected", json::array(),
         "Connect the authorized iPhone before restoring real location."},
        {"two connected",
         {{{"udid", "PHONE-A"}}, {{"udid", "PHONE-B"}}},
         "More than one iPhone is connected. Disconnect the others, then choose Check again."},
        {"an invalid identifier",
         {{{"udid", "PHONE_A"}}},
         "The device service returned an invalid identifier."},
        {"one on the network", {{{"connection", "wifi-network"}}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(phones(c.phones));
        auto& bridge = make_hooked_bridge();
        const std::size_t before = recorder_.size();
        auto stopped = bridge.stop_simulation();
        if (!c.error.empty()) {
            ASSERT_FALSE(stopped.ok());
            EXPECT_EQ(stopped.error().message, c.error);
            EXPECT_EQ(recorder_.size(), before) << "no event";
            EXPECT_FALSE(bridge.selected().has_value());
            EXPECT_EQ(methods().back(), "discover");
            continue;
        }
        ASSERT_TRUE(stopped.ok()) << stopped.error().message;
        const Strings seen = recorder_.summaries_after(before);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0], "deviceDetected 20 iPhone detected. Checking authorization…");
        EXPECT_EQ(seen[1], "restoringRealLocation 50 Clearing simulated location…");
        ASSERT_TRUE(stopped->device.has_value());
        EXPECT_EQ(stopped->device->connection_type, ConnectionType::Network);
        EXPECT_EQ(stopped->device->name, "Connected iPhone");
        ASSERT_TRUE(bridge.selected().has_value());
        EXPECT_EQ(bridge.selected()->udid.str(), kUdid);
        EXPECT_EQ(bridge.selected()->ios_version, SemVer{});
    }
}

TEST_F(StopTest, AMissingWorkerFailsTheStopWithoutAnEvent) {
    leave_marker();
    ::unsetenv("QUORVANE_SIDECAR");
    auto& bridge = make_hooked_bridge();
    const std::size_t before = recorder_.size();
    auto stopped = bridge.stop_simulation();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, BridgeErrorCode::BridgeMissing);
    EXPECT_EQ(recorder_.size(), before);
    EXPECT_TRUE(marker_present());
}

TEST_F(StopTest, AMarkerThatCannotBeRemovedKeepsTheRestoreRequirement) {
    auto& bridge = started_bridge();
    const auto marker = data_dir_ / "location-restore-required.v1";
    on_status_ = [&](const DeviceStatus& status) {
        if (status.phase == DevicePhase::RestoringRealLocation && status.progress == 50) {
            std::filesystem::remove(marker);
            std::filesystem::create_directory(marker);  // cannot be unlinked
        }
    };
    auto stopped = bridge.stop_simulation();
    on_status_ = nullptr;
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, kMarkerFailure);
    const DeviceStatus status = bridge.snapshot();
    EXPECT_EQ(status.phase, DevicePhase::Error) << "not left in restoringRealLocation";
    EXPECT_TRUE(status.restore_required);
    EXPECT_EQ(status.message, kMarkerFailure);
    EXPECT_FALSE(bridge.worker()->is_running()) << "stopped before the marker was removed";

    std::filesystem::remove(marker);
    auto again = bridge.stop_simulation();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->phase, DevicePhase::Ready);
}

TEST_F(StopTest, AStopCancelsARunningOperationAndWaitsForIt) {
    scenario({{"faults", {{{"method", "prepare"}, {"call", 1}, {"delay_ms", 20000}}}}});
    auto& bridge = ready_bridge();
    auto preparing = std::async(std::launch::async, [&] { return bridge.prepare(); });
    wait_for_request("prepare");
    const std::size_t before = recorder_.size();

    auto stopped = bridge.stop_simulation();
    auto prepared = preparing.get();
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().code, BridgeErrorCode::Cancelled);
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    const Strings seen = recorder_.summaries_after(before);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "error 0 The current device operation was cancelled.")
        << "the prepare ended before the stop began";
    EXPECT_EQ(seen.back(), std::string("ready 100 ") + kNoSession);
}

}  // namespace
}  // namespace quorvane::testing

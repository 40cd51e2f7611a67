// stop_tunnel, reset_connection and shutdown against the simulated worker, with and without a
// pending restore of the real location.
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "location_fixture.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

constexpr const char* kCancelledSafely = "The current device operation was cancelled safely.";
constexpr const char* kCleared = "The clear command completed. GPS may take a moment to settle.";

class ConnectionTest : public LocationTest {
  protected:
    PyMobileDeviceBridge& started_bridge() {
        auto& bridge = ready_bridge();
        auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
        return bridge;
    }
    // A start whose result stays uncertain: the location is on the phone, a restore is pending.
    PyMobileDeviceBridge& uncertain_bridge() {
        scenario(
            {{"faults",
              {{{"method", "start_location"},
                {"call", 1},
                {"error", "connection_failed"},
                {"apply", true}},
               {{"method", "clear_location"}, {"call", 1}, {"error", "location_clear_timeout"}}}}});
        auto& bridge = ready_bridge();
        auto started = bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
        EXPECT_FALSE(started.ok());
        EXPECT_TRUE(bridge.snapshot().restore_required);
        EXPECT_TRUE(phone_location().is_object());
        return bridge;
    }
};

TEST_F(ConnectionTest, StopTunnelWithoutARestoreCancelsAndStopsTheWorker) {
    // No phone known yet and no worker running.
    auto& fresh = make_hooked_bridge();
    auto cancelled = fresh.stop_tunnel();
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(summary(*cancelled), std::string("noDevice 0 ") + kCancelledSafely);
    EXPECT_TRUE(methods().empty()) << "no worker request";

    // A phone known and a worker running.
    auto& bridge = ready_bridge();
    ASSERT_TRUE(bridge.worker()->is_running());
    auto stopped = bridge.stop_tunnel();
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(summary(*stopped), std::string("ready 100 ") + kCancelledSafely);
    EXPECT_EQ(stopped->tunnel, TunnelState::Stopped);
    EXPECT_FALSE(bridge.worker()->is_running());
    EXPECT_EQ(graceful_exits(), 1u);
}

TEST_F(ConnectionTest, StopTunnelCancelsARunningOperation) {
    scenario({{"faults", {{{"method", "prepare"}, {"call", 1}, {"delay_ms", 20000}}}}});
    auto& bridge = ready_bridge();
    auto preparing = std::async(std::launch::async, [&] { return bridge.prepare(); });
    wait_for_request("prepare");
    auto stopped = bridge.stop_tunnel();
    auto prepared = preparing.get();
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().code, BridgeErrorCode::Cancelled);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(summary(*stopped), std::string("ready 100 ") + kCancelledSafely);
}

TEST_F(ConnectionTest, StopTunnelWithARestorePendingRestoresTheRealLocation) {
    auto& bridge = uncertain_bridge();
    const std::size_t requests = methods().size();
    auto stopped = bridge.stop_tunnel();
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    EXPECT_EQ(summary(*stopped), std::string("ready 100 ") + kCleared);
    EXPECT_EQ(methods_after(requests), Strings{"clear_location"});
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(marker_present());
}

TEST_F(ConnectionTest, ResetWithoutARestoreFindsThePhoneAfresh) {
    auto& bridge = ready_bridge();
    const std::size_t before = recorder_.size();
    const std::size_t requests = methods().size();
    auto reset = bridge.reset_connection();
    ASSERT_TRUE(reset.ok()) << reset.error().message;
    const Strings seen = recorder_.summaries_after(before);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::string("ready 100 ") + kCancelledSafely);
    EXPECT_EQ(seen.back(), "ready 100 Developer services are ready.");
    EXPECT_EQ(methods_after(requests), (Strings{"discover", "inspect"}));
    EXPECT_EQ(graceful_exits(), 1u);

    // With the phone unplugged the selection is forgotten and the refresh finds nothing.
    scenario(phones(json::array()));
    auto unplugged = bridge.reset_connection();
    ASSERT_TRUE(unplugged.ok());
    EXPECT_EQ(unplugged->phase, DevicePhase::NoDevice);
    EXPECT_FALSE(bridge.selected().has_value());
}

TEST_F(ConnectionTest, ResetWithARestorePendingRestoresFirst) {
    auto& bridge = uncertain_bridge();
    auto reset = bridge.reset_connection();
    ASSERT_TRUE(reset.ok()) << reset.error().message;
    EXPECT_EQ(reset->phase, DevicePhase::Ready);
    EXPECT_FALSE(reset->restore_required);
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(marker_present());
    const Strings all = methods();
    EXPECT_EQ(Strings(all.end() - 3, all.end()),
              (Strings{"clear_location", "discover", "inspect"}));
}

TEST_F(ConnectionTest, AResetWhoseRestoreFailsKillsTheWorkerAndKeepsThePhone) {
    auto& bridge = uncertain_bridge();
    // The clear of the reset times out.
    scenario({{"faults", {{{"method", "clear_location"}, {"error", "tunnel_ready_timeout"}}}}});
    const std::size_t before = recorder_.size();
    const std::size_t graceful = graceful_exits();
    auto reset = bridge.reset_connection();
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error().code, BridgeErrorCode::Timeout);
    const std::string failure =
        "error 0 The developer tunnel did not become ready in time. "
        "(Bridge code: tunnel_ready_timeout)";
    const Strings seen = recorder_.summaries_after(before);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "restoringRealLocation 50 Clearing simulated location…");
    EXPECT_EQ(Strings(seen.end() - 2, seen.end()), (Strings{failure, failure}))
        << "Failed from the stop, then FailedRestoreRequired";
    EXPECT_TRUE(bridge.snapshot().restore_required);
    EXPECT_FALSE(bridge.worker()->is_running());
    EXPECT_EQ(graceful_exits(), graceful) << "killed, not closed";
    ASSERT_TRUE(bridge.selected().has_value()) << "the phone stays selected";
    EXPECT_TRUE(marker_present());
    EXPECT_TRUE(phone_location().is_object());
    EXPECT_EQ(methods().back(), "clear_location") << "no refresh after a failed restore";
}

TEST_F(ConnectionTest, ShutdownWithoutRestoreLeavesTheLocationAndTheMarker) {
    auto& bridge = started_bridge();
    const DeviceStatus before = bridge.snapshot();
    const std::size_t statuses = recorder_.size();
    const std::size_t requests = methods().size();
    ASSERT_TRUE(bridge.shutdown(false).ok());
    EXPECT_EQ(methods_after(requests), Strings{"shutdown"});
    EXPECT_EQ(sent_params("shutdown"), R"({"restore":false})");
    EXPECT_FALSE(bridge.worker()->is_running());
    EXPECT_EQ(graceful_exits(), 1u) << "closed after the confirmed shutdown";
    EXPECT_EQ(recorder_.size(), statuses) << "no event";
    EXPECT_EQ(bridge.snapshot(), before);
    EXPECT_TRUE(marker_present());
    EXPECT_TRUE(phone_location().is_object());

    // The next run starts in the restore-required status.
    make_hooked_bridge();
    EXPECT_TRUE(recorder_.last().restore_required);
    EXPECT_EQ(recorder_.last().phase, DevicePhase::Error);
}

TEST_F(ConnectionTest, ShutdownWithoutRestoreAlwaysSucceeds) {
    struct Case {
        const char* name;
        json fault;  // null: no worker running at all
        bool graceful;
    };
    const std::vector<Case> cases = {
        {"no worker running", nullptr, false},
        {"closed false", {{"method", "shutdown"}, {"result", {{"closed", false}}}}, false},
        {"closed as text", {{"method", "shutdown"}, {"result", {{"closed", "true"}}}}, false},
        {"an error reply", {{"method", "shutdown"}, {"error", "connection_failed"}}, false},
        {"closed true", {{"method", "shutdown"}, {"result", {{"closed", true}}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& bridge = c.fault.is_null() ? make_hooked_bridge() : ready_bridge();
        scenario(c.fault.is_null() ? json::object() : json{{"faults", {c.fault}}});
        const std::size_t requests = methods().size();
        const std::size_t graceful = graceful_exits();
        ASSERT_TRUE(bridge.shutdown(false).ok());
        EXPECT_EQ(methods_after(requests), c.fault.is_null() ? Strings{} : Strings{"shutdown"});
        EXPECT_FALSE(bridge.worker()->is_running());
        EXPECT_EQ(graceful_exits() - graceful, c.graceful ? 1u : 0u);
    }
    // Without a worker executable the worker is killed and the shutdown still succeeds.
    auto& bridge = ready_bridge();
    ::unsetenv("QUORVANE_SIDECAR");
    const std::size_t requests = methods().size();
    EXPECT_TRUE(bridge.shutdown(false).ok());
    EXPECT_EQ(methods().size(), requests);
    EXPECT_FALSE(bridge.worker()->is_running());
}

TEST_F(ConnectionTest, ShutdownWithRestore) {
    // Nothing pending: the worker is closed and no request is sent.
    {
        auto& bridge = ready_bridge();
        const std::size_t requests = methods().size();
        ASSERT_TRUE(bridge.shutdown(true).ok());
        EXPECT_EQ(methods().size(), requests);
        EXPECT_FALSE(bridge.worker()->is_running());
        EXPECT_EQ(graceful_exits(), 1u);
    }
    // A restore pending: the full stop runs first.
    {
        auto& bridge = started_bridge();
        const std::size_t requests = methods().size();
        ASSERT_TRUE(bridge.shutdown(true).ok());
        EXPECT_EQ(methods_after(requests), Strings{"clear_location"});
        EXPECT_EQ(summary(bridge.snapshot()), std::string("ready 100 ") + kCleared);
        EXPECT_TRUE(phone_location().is_null());
        EXPECT_FALSE(marker_present());
        EXPECT_FALSE(bridge.worker()->is_running());
    }
    // A marker from an earlier run, and no phone to restore.
    {
        leave_marker();
        scenario(phones(json::array()));
        auto& bridge = make_hooked_bridge();
        auto shut = bridge.shutdown(true);
        ASSERT_FALSE(shut.ok());
        EXPECT_EQ(shut.error().message,
                  "Connect the authorized iPhone before restoring real location.");
        EXPECT_TRUE(marker_present());
    }
}

TEST_F(ConnectionTest, ShutdownCancelsARunningStartWhichCleansUpFirst) {
    scenario({{"faults", {{{"method", "start_location"}, {"call", 1}, {"delay_ms", 20000}}}}});
    auto& bridge = ready_bridge();
    auto starting = std::async(std::launch::async, [&] {
        return bridge.start_configured_simulation(point_request(SimulationMode::Fixed));
    });
    wait_for_request("start_location");
    ASSERT_TRUE(bridge.shutdown(false).ok());
    auto started = starting.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, BridgeErrorCode::Cancelled);
    const Strings all = methods();
    EXPECT_EQ(Strings(all.end() - 3, all.end()),
              (Strings{"start_location", "clear_location", "shutdown"}));
    EXPECT_FALSE(marker_present()) << "the clean-up confirmed that nothing was applied";
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(bridge.worker()->is_running());
}

}  // namespace
}  // namespace quorvane::testing

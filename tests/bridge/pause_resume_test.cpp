// pause_simulation and resume_simulation against the simulated worker: the worker's account of
// the simulation decides the new status, and telemetry outside its bounds changes nothing.
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "location_fixture.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

// A worker status of a running "fixed" simulation at Stockholm with radius 2.
json worker_status() {
    const json here = {{"latitude", 59.3293}, {"longitude", 18.0686}};
    return {
        {"active", true},
        {"mode", "fixed"},
        {"center", here},
        {"current", here},
        {"radius_meters", 2.0},
        {"interval_seconds", 10},
        {"speed_meters_per_second", 0.1},
        {"paused", true},
        {"distance_meters", 0.0},
        {"update_count", 3},
        {"route",
         json::array({{{"latitude", 59.3293}, {"longitude", 18.0686}, {"distanceMeters", 0.0}}})},
        {"error", nullptr}};
}

json with(json status, const std::string& key, json value) {
    status[key] = std::move(value);
    return status;
}

class PauseResumeTest : public LocationTest {
  protected:
    PyMobileDeviceBridge& started_bridge(SimulationRequest request) {
        auto& bridge = ready_bridge();
        auto started = bridge.start_configured_simulation(std::move(request));
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
        return bridge;
    }
};

TEST_F(PauseResumeTest, PauseAndResumeFollowTheWorker) {
    auto& bridge = started_bridge(point_request(SimulationMode::MicroRoute, 2, 10, 0.1, "loop"));
    sim_.advance_clock(std::chrono::seconds(35));

    auto paused = bridge.pause_simulation();
    ASSERT_TRUE(paused.ok()) << paused.error().message;
    EXPECT_EQ(summary(*paused),
              "locationActive 100 Location simulation is paused at the last sent position.");
    ASSERT_TRUE(paused->simulation.has_value());
    EXPECT_TRUE(paused->simulation->paused);
    EXPECT_EQ(paused->simulation->label, "Stockholm");
    EXPECT_GE(paused->simulation->update_count, 4u);
    EXPECT_GT(paused->simulation->distance_meters, 0.0);
    EXPECT_LE(paused->simulation->distance_meters, 2.0);
    EXPECT_EQ(sent_params("pause_location"), "{}");

    // Paused time does not move the simulation; pausing again simply asks again.
    sim_.advance_clock(std::chrono::seconds(60));
    auto still = bridge.pause_simulation();
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(still->simulation->update_count, paused->simulation->update_count);

    auto resumed = bridge.resume_simulation();
    ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(summary(*resumed), "locationActive 100 Location simulation is active.");
    EXPECT_FALSE(resumed->simulation->paused);
    EXPECT_TRUE(resumed->restore_required);
    EXPECT_EQ(sent_params("resume_location"), "{}");
    const Strings all = methods();
    EXPECT_EQ(Strings(all.end() - 3, all.end()),
              (Strings{"pause_location", "pause_location", "resume_location"}));
}

TEST_F(PauseResumeTest, ARouteIsReportedAsItsTravelledDistance) {
    KovRoutePlan plan;
    plan.stops = {{59.33, 18.06, 0, 0.0}, {59.3395, 18.06, 0, 1056.0}};
    plan.path = {{59.33, 18.06, 0.0, std::nullopt, std::nullopt},
                 {59.3395, 18.06, 1056.0, std::nullopt, std::nullopt}};
    plan.total_distance_meters = 1056.0;
    SimulationRequest request = point_request(SimulationMode::KovRoute, 2, 1, 20);
    request.config.kov_route = plan;
    auto& bridge = started_bridge(request);
    sim_.advance_clock(std::chrono::seconds(30));
    auto paused = bridge.pause_simulation();
    ASSERT_TRUE(paused.ok()) << paused.error().message;
    EXPECT_GT(paused->simulation->distance_meters, 2.0) << "far beyond the radius";
    EXPECT_EQ(paused->simulation->mode, SimulationMode::KovRoute);
}

TEST_F(PauseResumeTest, TheWorkersAnswerDecidesTheStatus) {
    enum class Effect { Updated, RestoreRequired, Unchanged };
    struct Case {
        const char* name;
        json reply;
        Effect effect;
        std::string message;  // of the error, when the operation fails
        std::string details;
    };
    const std::vector<Case> cases = {
        {"in bounds, an empty error", with(worker_status(), "error", ""), Effect::Updated, "", ""},
        {"no error key",
         [] {
             json status = worker_status();
             status.erase("error");
             return status;
         }(),
         Effect::Updated, "", ""},
        {"distance just inside the radius", with(worker_status(), "distance_meters", 2.0005),
         Effect::Updated, "", ""},
        {"distance beyond the radius", with(worker_status(), "distance_meters", 2.002),
         Effect::Unchanged, "The device bridge returned out-of-bounds simulation telemetry.", ""},
        {"a centre off the globe",
         with(worker_status(), "center", {{"latitude", 91.0}, {"longitude", 18.0}}),
         Effect::Unchanged, "Latitude must be between -90 and 90.", ""},
        {"a missing key",
         [] {
             json status = worker_status();
             status.erase("update_count");
             return status;
         }(),
         Effect::Unchanged, "The device bridge returned an unexpected response.", "?"},
        {"the worker lost the simulation", with(worker_status(), "active", false),
         Effect::RestoreRequired,
         "The device bridge stopped while location may still be simulated.", ""},
        {"a failed scheduled update", with(worker_status(), "error", "lost the DVT channel"),
         Effect::RestoreRequired, "A scheduled location update failed.", "lost the DVT channel"},
    };
    auto& bridge = started_bridge(point_request(SimulationMode::Fixed));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario({{"faults", {{{"method", "pause_location"}, {"result", c.reply}}}}});
        const DeviceStatus before = bridge.snapshot();
        const std::size_t statuses = recorder_.size();
        auto paused = bridge.pause_simulation();
        const DeviceStatus after = bridge.snapshot();
        switch (c.effect) {
            case Effect::Updated:
                ASSERT_TRUE(paused.ok()) << paused.error().message;
                EXPECT_EQ(summary(after),
                          "locationActive 100 Location simulation is paused at the last sent "
                          "position.");
                EXPECT_EQ(after.simulation->update_count, 3u);
                break;
            case Effect::Unchanged:
                ASSERT_FALSE(paused.ok());
                EXPECT_EQ(paused.error().message, c.message);
                if (c.details == "?") {
                    ASSERT_TRUE(paused.error().details.has_value());
                    EXPECT_NE(paused.error().details->find("update_count"), std::string::npos)
                        << *paused.error().details;
                }
                EXPECT_EQ(recorder_.size(), statuses) << "no event";
                EXPECT_EQ(after, before);
                break;
            case Effect::RestoreRequired:
                ASSERT_FALSE(paused.ok());
                EXPECT_EQ(paused.error().message, c.message);
                EXPECT_EQ(after.phase, DevicePhase::Error);
                EXPECT_EQ(after.message, c.message);
                EXPECT_EQ(after.technical_details,
                          c.details.empty() ? std::nullopt : std::optional(c.details));
                EXPECT_TRUE(after.restore_required);
                EXPECT_TRUE(after.simulation.has_value()) << "the record is kept for the stop";
                break;
        }
    }
    EXPECT_TRUE(marker_present());
}

TEST_F(PauseResumeTest, RefusalsSendNothing) {
    auto& bridge = ready_bridge();
    const std::size_t requests = methods().size();
    for (auto refused : {bridge.pause_simulation(), bridge.resume_simulation()}) {
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, BridgeErrorCode::Busy);
        EXPECT_EQ(refused.error().message, "No Quorvane simulation is active.");
    }
    EXPECT_EQ(methods().size(), requests);

    ASSERT_TRUE(bridge.start_configured_simulation(point_request(SimulationMode::Fixed)).ok());
    // A refresh while the simulation runs asks the worker for its status; hold it there.
    scenario({{"faults", {{{"method", "status"}, {"delay_ms", 600}}}}});
    auto refreshing = std::async(std::launch::async, [&] { return bridge.refresh(); });
    wait_for_request("status");
    const std::size_t busy_requests = methods().size();
    for (auto refused : {bridge.pause_simulation(), bridge.resume_simulation()}) {
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, kBusyText);
    }
    EXPECT_EQ(methods().size(), busy_requests);
    ASSERT_TRUE(refreshing.get().ok());
}

TEST_F(PauseResumeTest, AStopCancelsARunningPause) {
    auto& bridge = started_bridge(point_request(SimulationMode::Fixed));
    scenario({{"faults", {{{"method", "pause_location"}, {"delay_ms", 20000}}}}});
    auto pausing = std::async(std::launch::async, [&] { return bridge.pause_simulation(); });
    wait_for_request("pause_location");
    scenario(json::object());
    auto stopped = bridge.stop_simulation();
    auto paused = pausing.get();
    ASSERT_FALSE(paused.ok());
    EXPECT_EQ(paused.error().code, BridgeErrorCode::Cancelled);
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    EXPECT_TRUE(phone_location().is_null());
    EXPECT_FALSE(marker_present());
}

}  // namespace
}  // namespace quorvane::testing

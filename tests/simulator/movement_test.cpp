// A running simulation moves as its mode asks, by the simulator's clock, and holds while paused.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "simulator_driver.hpp"

namespace quorvane::simulator::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

double meters_between(const json& a, const json& b) {
    constexpr double kRadius = 6371008.8;
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double lat1 = a.at("latitude").get<double>() * kRad;
    const double lat2 = b.at("latitude").get<double>() * kRad;
    const double dlat = lat2 - lat1;
    const double dlon = (b.at("longitude").get<double>() - a.at("longitude").get<double>()) * kRad;
    const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(lat1) * std::cos(lat2) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * kRadius * std::asin(std::sqrt(h));
}

// Clock steps land mid-interval, so the few real milliseconds between requests never matter.
TEST(SimulatorMovement, SmallModesStayInsideTheRadiusAndCountUpdates) {
    for (const std::string mode : {"fixed", "precisionTest", "microRoute"}) {
        SCOPED_TRACE(mode);
        SimulatorDir dir;
        SimulatorProcess worker(dir);
        worker.result("start_location", start_params(mode, 3.0, 10, 0.2));
        dir.advance_clock(milliseconds(35'000));
        const json status = worker.result("status");
        EXPECT_EQ(status.at("update_count"), 4);
        EXPECT_EQ(status.at("mode"), mode);
        const double radius = status.at("radius_meters").get<double>();
        EXPECT_LE(status.at("distance_meters").get<double>(), radius + 0.001);
        EXPECT_NEAR(meters_between(status.at("center"), status.at("current")),
                    status.at("distance_meters").get<double>(), 0.01);
        ASSERT_FALSE(status.at("route").empty());
        EXPECT_LE(status.at("route").size(), 180u);
        for (const auto& point : status.at("route")) {
            EXPECT_LE(point.at("distanceMeters").get<double>(), radius + 0.001);
        }
        if (mode == "fixed") {
            EXPECT_EQ(status.at("current"), status.at("center"));
        } else {
            EXPECT_NE(status.at("current"), status.at("center"));
        }
    }
}

json position_after(const std::string& mode, const json& seed, milliseconds elapsed) {
    SimulatorDir dir;
    SimulatorProcess worker(dir);
    worker.result("start_location", start_params(mode, 5.0, 10, 0.2, seed));
    dir.advance_clock(elapsed);
    return worker.result("status").at("current");
}

TEST(SimulatorMovement, MovementIsDeterministicFromTheSeed) {
    for (const std::string mode : {"precisionTest", "microRoute"}) {
        SCOPED_TRACE(mode);
        const auto first = position_after(mode, "alpha", milliseconds(125'000));
        EXPECT_EQ(first, position_after(mode, "alpha", milliseconds(125'000)));
        EXPECT_NE(first, position_after(mode, "beta", milliseconds(125'000)));
    }
}

TEST(SimulatorMovement, PauseHoldsThePositionAndResumeContinues) {
    SimulatorDir dir;
    SimulatorProcess worker(dir);
    worker.result("start_location", start_params("microRoute", 2.0, 10, 0.1));
    dir.advance_clock(milliseconds(25'000));
    const json paused = worker.result("pause_location");
    EXPECT_EQ(paused.at("paused"), true);
    EXPECT_EQ(paused.at("update_count"), 3);
    dir.advance_clock(milliseconds(600'000));
    const json held = worker.result("status");
    EXPECT_EQ(held.at("current"), paused.at("current"));
    EXPECT_EQ(held.at("update_count"), 3);
    EXPECT_EQ(held.at("paused"), true);
    EXPECT_EQ(worker.result("resume_location").at("paused"), false);
    dir.advance_clock(milliseconds(10'000));
    const json moving = worker.result("status");
    EXPECT_EQ(moving.at("update_count"), 4);
    EXPECT_NE(moving.at("current"), paused.at("current"));
}

// A straight street route northwards, with points every `step` metres.
json street_route(std::vector<double> distances, std::vector<json> road_speeds,
                  std::vector<std::pair<double, std::uint64_t>> stops, bool traffic_stops) {
    constexpr double kMetersPerDegree = 6371008.8 * 3.14159265358979323846 / 180.0;
    json path = json::array();
    for (std::size_t i = 0; i < distances.size(); ++i) {
        path.push_back({{"latitude", 48.0 + distances[i] / kMetersPerDegree},
                        {"longitude", 11.0},
                        {"distance_meters", distances[i]},
                        {"road_speed_meters_per_second", road_speeds[i]},
                        {"speed_limit_known", road_speeds[i].is_null() ? json() : json(true)}});
    }
    json stop_list = json::array();
    for (const auto& [distance, dwell] : stops) {
        stop_list.push_back({{"latitude", 48.0 + distance / kMetersPerDegree},
                             {"longitude", 11.0},
                             {"dwell_seconds", dwell},
                             {"route_distance_meters", distance}});
    }
    const bool road_limits = !road_speeds.front().is_null();
    return {{"profile", "driving"},
            {"speed_source", road_limits ? "roadLimits" : "custom"},
            {"fixed_speed_meters_per_second", 10.0},
            {"min_speed_meters_per_second", 10.0},
            {"max_speed_meters_per_second", 10.0},
            {"variable_speed", false},
            {"traffic_stops", traffic_stops},
            {"stops", stop_list},
            {"path", path},
            {"total_distance_meters", distances.back()}};
}

struct RouteCase {
    std::string name;
    json route;
    std::vector<std::pair<milliseconds, double>> checkpoints;  // clock advance, distance expected
};

TEST(SimulatorMovement, StreetRouteFollowsThePathAtItsSpeedsWithDwellAtStops) {
    const std::vector<RouteCase> cases = {
        {"fixed speed with a dwell of 20 s at 100 m",
         street_route({0, 100, 200}, {nullptr, nullptr, nullptr}, {{0, 0}, {100, 20}, {200, 0}},
                      false),
         {{milliseconds(5'500), 50},
          {milliseconds(10'000), 100},
          {milliseconds(20'000), 150},
          {milliseconds(65'000), 200}}},
        {"road speeds 20 then 5 m/s",
         street_route({0, 100, 200}, {20.0, 5.0, 5.0}, {{0, 0}, {200, 0}}, false),
         {{milliseconds(5'500), 100}, {milliseconds(5'000), 125}}},
        {"traffic stop of 10 s every 400 m",
         street_route({0, 1000}, {nullptr, nullptr}, {{0, 0}, {1000, 0}}, true),
         {{milliseconds(45'500), 400}, {milliseconds(10'000), 450}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorDir dir;
        SimulatorProcess worker(dir);
        json params = start_params("kovRoute", 2.0, 1, 10.0, "route", c.route);
        params["latitude"] = 48.0;
        params["longitude"] = 11.0;
        const auto started = std::chrono::steady_clock::now();
        worker.result("start_location", params);
        for (const auto& [advance, distance] : c.checkpoints) {
            dir.advance_clock(advance);
            const json status = worker.result("status");
            // The simulator's clock is the wall clock plus the offset, and the checkpoints lie half
            // an update past a step: a machine that stalls longer than that lets the position move
            // on by whole updates, at most at the fastest speed of these routes (20 m/s).
            const double stalled_updates = std::floor(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() +
                0.5);
            const double reported = status.at("distance_meters").get<double>();
            EXPECT_GE(reported, distance - 1e-6);
            EXPECT_LE(reported, distance + 20.0 * stalled_updates + 1e-6);
            EXPECT_NEAR(meters_between(status.at("current"), c.route.at("path").at(0)), reported,
                        0.05);
        }
        const json route = worker.result("status").at("route");
        ASSERT_EQ(route.size(), c.route.at("path").size());
        EXPECT_TRUE(route[0].contains("distanceMeters"));
        EXPECT_EQ(route[0].contains("roadSpeedMetersPerSecond"),
                  !c.route.at("path")[0].at("road_speed_meters_per_second").is_null());
    }
}

TEST(SimulatorMovement, LongStreetRoutesAreReportedWithAtMost180Points) {
    std::vector<double> distances;
    std::vector<json> speeds;
    for (int i = 0; i < 500; ++i) {
        distances.push_back(i * 10.0);
        speeds.push_back(nullptr);
    }
    SimulatorDir dir;
    SimulatorProcess worker(dir);
    json params = start_params("kovRoute", 2.0, 1, 10.0, nullptr,
                               street_route(distances, speeds, {{0, 0}, {4990, 0}}, false));
    worker.result("start_location", params);
    const json route = worker.result("status").at("route");
    ASSERT_EQ(route.size(), 180u);
    EXPECT_EQ(route.front().at("distanceMeters"), 0.0);
    EXPECT_EQ(route.back().at("distanceMeters"), 4990.0);
}

}  // namespace
}  // namespace quorvane::simulator::testing

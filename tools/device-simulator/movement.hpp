// How a simulated location moves in each mode, as a pure function of the start parameters and the
// time the simulation has been running (paused time excluded).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "state_store.hpp"

namespace quorvane::simulator {

struct RoutePathPoint {
    Coordinates position;
    double distance_meters = 0;
    std::optional<double> road_speed;
    std::optional<bool> speed_limit_known;
};

struct RouteStopPoint {
    Coordinates position;
    std::uint64_t dwell_seconds = 0;
    double route_distance_meters = 0;
};

struct StreetRoute {
    std::string profile;
    bool road_limits = false;
    double fixed_speed = 0;
    double min_speed = 0;
    double max_speed = 0;
    bool variable_speed = false;
    bool traffic_stops = false;
    std::vector<RouteStopPoint> stops;
    std::vector<RoutePathPoint> path;
    double total_distance_meters = 0;
};

// The start_location params, checked.
struct MovementPlan {
    std::string udid;
    Coordinates center;
    std::string mode;  // "fixed", "precisionTest", "microRoute" or "kovRoute"
    double radius_meters = 0;
    std::uint64_t interval_seconds = 0;
    double speed = 0;
    std::optional<std::string> seed;
    std::optional<StreetRoute> route;
};

// Reads the start_location params. On failure returns nothing and sets the worker error code
// ("invalid_coordinates" or "invalid_request") and a message.
std::optional<MovementPlan> read_plan(const nlohmann::json& params, std::string& code,
                                      std::string& message);

struct Telemetry {
    Coordinates current;
    double distance_meters = 0;      // from the centre; along the route for "kovRoute"
    std::uint64_t update_count = 0;  // positions sent, the first one included
    nlohmann::json route;            // list of route points with camelCase keys
};

// Where the simulation stands after `active_ms` milliseconds of running.
Telemetry simulate(const MovementPlan& plan, std::int64_t active_ms);

}  // namespace quorvane::simulator

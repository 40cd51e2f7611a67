// The worker's account of the running simulation, answered to "status", "pause_location" and
// "resume_location", and the checks its values must pass before the status shows them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain.hpp"
#include "state_machine.hpp"

namespace quorvane {

struct WorkerSimulationStatus {
    bool active = false;
    SimulationMode mode = SimulationMode::Fixed;
    Coordinates center;
    Coordinates current;
    double radius_meters = 0;
    std::uint64_t interval_seconds = 0;
    double speed_meters_per_second = 0;
    bool paused = false;
    double distance_meters = 0;
    std::uint64_t update_count = 0;
    std::vector<RoutePoint> route;
    std::optional<std::string> error;  // the last failure of a scheduled location update

    // Reads the worker's result: an object, or an array of all twelve values in order. Failure:
    // InvalidResponse "The device bridge returned an unexpected response." with the reader's
    // fault text as details.
    static Result<WorkerSimulationStatus> parse(const nlohmann::json& result);

    // The checked values: positions through Coordinates::try_new (its InvalidInput error as it
    // is), then the radius, distance and route bounds (InvalidResponse "The device bridge
    // returned out-of-bounds simulation telemetry.").
    Result<SimulationTelemetry> telemetry() &&;
};

}  // namespace quorvane

#include "bridge/simulation_status.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "json_reader.hpp"

namespace quorvane {
namespace {

constexpr std::size_t kMaxRoutePoints = 180;

BridgeError out_of_bounds() {
    return BridgeError(BridgeErrorCode::InvalidResponse,
                       "The device bridge returned out-of-bounds simulation telemetry.");
}

bool within_distance(double value, double bound) {
    return std::isfinite(value) && value >= 0 && value <= bound;
}

}  // namespace

Result<WorkerSimulationStatus> WorkerSimulationStatus::parse(const nlohmann::json& result) {
    WorkerSimulationStatus status;
    using namespace json_read;
    const std::array fields{
        required("active", status.active, read_bool),
        required("mode", status.mode, read_simulation_mode),
        required("center", status.center, read_coordinates),
        required("current", status.current, read_coordinates),
        required("radius_meters", status.radius_meters, read_f64),
        required("interval_seconds", status.interval_seconds, read_u64),
        required("speed_meters_per_second", status.speed_meters_per_second, read_f64),
        required("paused", status.paused, read_bool),
        required("distance_meters", status.distance_meters, read_f64),
        required("update_count", status.update_count, read_u64),
        required("route", status.route, read_route_points),
        json_read::optional("error", status.error, read_string, Presence::OptionalPositional),
    };
    if (auto fault = read_record(result, "WorkerSimulationStatus", fields, ArrayForm::AllFields)) {
        return BridgeError(BridgeErrorCode::InvalidResponse,
                           "The device bridge returned an unexpected response.", fault->message);
    }
    return status;
}

Result<SimulationTelemetry> WorkerSimulationStatus::telemetry() && {
    if (auto checked = Coordinates::try_new(center.latitude, center.longitude); !checked) {
        return std::move(checked).error();
    }
    if (auto checked = Coordinates::try_new(current.latitude, current.longitude); !checked) {
        return std::move(checked).error();
    }
    // A street route travels far from its first stop; the other modes stay inside the radius.
    const double bound = mode == SimulationMode::KovRoute ? std::numeric_limits<double>::max()
                                                          : radius_meters + 0.001;
    if (!std::isfinite(radius_meters) || radius_meters < 1 || radius_meters > 5) {
        return out_of_bounds();
    }
    if (!within_distance(distance_meters, bound)) {
        return out_of_bounds();
    }
    if (route.size() > kMaxRoutePoints) {
        return out_of_bounds();
    }
    for (const RoutePoint& point : route) {
        if (!std::isfinite(point.latitude) || !std::isfinite(point.longitude) ||
            !within_distance(point.distance_meters, bound)) {
            return out_of_bounds();
        }
    }
    SimulationTelemetry telemetry;
    telemetry.route = std::move(route);
    telemetry.center = center;
    telemetry.current = current;
    telemetry.radius_meters = radius_meters;
    telemetry.interval_seconds = interval_seconds;
    telemetry.speed_meters_per_second = speed_meters_per_second;
    telemetry.distance_meters = distance_meters;
    telemetry.update_count = update_count;
    telemetry.paused = paused;
    telemetry.mode = mode;
    return telemetry;
}

}  // namespace quorvane

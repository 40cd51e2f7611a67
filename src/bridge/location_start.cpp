// Putting a simulated location on the phone. The recovery marker is written before the worker is
// asked to apply anything and removed only when it is certain that no simulated location is
// active; every path that leaves the marker behind ends in the restore-required status.
#include <nlohmann/json.hpp>
#include <utility>

#include "bridge/pymobiledevice.hpp"
#include "bridge/worker_reply.hpp"

namespace quorvane {
namespace {

// After these the start cannot know whether the worker applied a location.
bool is_uncertain(BridgeErrorCode code) {
    switch (code) {
        case BridgeErrorCode::NoDevice:
        case BridgeErrorCode::ConnectionFailed:
        case BridgeErrorCode::Timeout:
        case BridgeErrorCode::CoordinatesNotApplied:
        case BridgeErrorCode::LocationClearFailed:
        case BridgeErrorCode::Cancelled:
        case BridgeErrorCode::InvalidResponse:
        case BridgeErrorCode::Internal:
            return true;
        default:
            return false;
    }
}

nlohmann::json optional_number(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json kov_route_params(const KovRoutePlan& plan, double config_speed) {
    nlohmann::json stops = nlohmann::json::array();
    for (const KovRouteStop& stop : plan.stops) {
        stops.push_back({{"latitude", stop.latitude},
                         {"longitude", stop.longitude},
                         {"dwell_seconds", stop.dwell_seconds},
                         {"route_distance_meters", stop.route_distance_meters}});
    }
    nlohmann::json path = nlohmann::json::array();
    for (const RoutePoint& point : plan.path) {
        path.push_back(
            {{"latitude", point.latitude},
             {"longitude", point.longitude},
             {"distance_meters", point.distance_meters},
             {"road_speed_meters_per_second", optional_number(point.road_speed_meters_per_second)},
             {"speed_limit_known", point.speed_limit_known
                                       ? nlohmann::json(*point.speed_limit_known)
                                       : nlohmann::json(nullptr)}});
    }
    // The worker needs all three speeds; a plan without one runs at the configured speed.
    return {
        {"profile", to_string(plan.profile)},
        {"speed_source", to_string(plan.speed_source)},
        {"fixed_speed_meters_per_second",
         plan.fixed_speed_meters_per_second.value_or(config_speed)},
        {"min_speed_meters_per_second", plan.min_speed_meters_per_second.value_or(config_speed)},
        {"max_speed_meters_per_second", plan.max_speed_meters_per_second.value_or(config_speed)},
        {"variable_speed", plan.variable_speed},
        {"traffic_stops", plan.traffic_stops},
        {"stops", std::move(stops)},
        {"path", std::move(path)},
        {"total_distance_meters", plan.total_distance_meters}};
}

// nlohmann::json keeps object keys sorted, which is the byte order the worker expects.
nlohmann::json start_location_params(const RawUdid& udid, const Coordinates& target,
                                     const SimulationConfig& config) {
    return {{"udid", udid.str()},
            {"latitude", target.latitude},
            {"longitude", target.longitude},
            {"mode", to_string(config.mode)},
            {"radius_meters", config.radius_meters},
            {"interval_seconds", config.interval_seconds},
            {"speed_meters_per_second", config.speed_meters_per_second},
            {"seed", config.seed ? nlohmann::json(*config.seed) : nlohmann::json(nullptr)},
            {"kov_route", config.kov_route
                              ? kov_route_params(*config.kov_route, config.speed_meters_per_second)
                              : nlohmann::json(nullptr)}};
}

TunnelState started_tunnel(const nlohmann::json& reply) {
    const auto transport = reply.find("transport");
    const bool legacy = transport != reply.end() && transport->is_string() &&
                        transport->get<std::string>() == "legacy";
    return legacy ? TunnelState::NotRequired : TunnelState::Running;
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<DeviceStatus> PyMobileDeviceBridge::start_configured_simulation(SimulationRequest request) {
    if (auto valid = request.config.validate(); !valid) {
        return std::move(valid).error();
    }
    auto target = Coordinates::try_new(request.target.latitude, request.target.longitude);
    if (!target) {
        return std::move(target).error();
    }
    auto operation = try_operation();
    if (!operation) {
        return std::move(operation).error();
    }
    worker_->begin_operation();  // only now: a refused start must not disturb the running token
    auto backend = resolve_backend();
    if (!backend) {
        return sanitize_error(std::move(backend).error());
    }
    auto device = selected_device();
    if (!device) {
        return std::move(device).error();
    }
    if (snapshot().restore_required) {
        return BridgeError(BridgeErrorCode::Busy,
                           "Restore the previous location request before starting another one.");
    }

    const bool tunnel = tunnel_strategy(device->ios_version) == TunnelStrategy::Required;
    if (tunnel) {
        transition(events::TunnelStarting{});
    }
    if (auto marked = recovery_marker_.mark_required(); !marked) {
        // Nothing was asked of the worker; a status left in "startingTunnel" would read as busy.
        if (tunnel) {
            return fail_after_confirmed_cleanup(std::move(marked).error());
        }
        return sanitize_error(std::move(marked).error());
    }
    transition(events::CoordinatesApplying{});

    auto reply = request_with_timeout(*backend, "start_location",
                                      start_location_params(device->udid, *target, request.config),
                                      &OperationTimeouts::location_start);
    if (reply) {
        if (reply_flag_is(*reply, "active", true)) {
            const TunnelState state = started_tunnel(*reply);
            return transition(events::SimulationStarted{std::move(request), state});
        }
        return compensate_uncertain_start(
            BridgeError(BridgeErrorCode::InvalidResponse,
                        "The backend did not confirm that location simulation started."),
            *backend, *device);
    }
    BridgeError error = std::move(reply).error();
    if (error.code == BridgeErrorCode::Busy) {
        // The worker's "simulation_active": by its own word a simulated location is active, so
        // the marker stays and the user is sent to restore the real location.
        return fail_with_restore_required(std::move(error));
    }
    if (is_uncertain(error.code)) {
        return compensate_uncertain_start(std::move(error), *backend, *device);
    }
    return fail_after_definite_outcome(std::move(error));
}

BridgeError PyMobileDeviceBridge::compensate_uncertain_start(BridgeError start_error,
                                                             const ResolvedBackend& backend,
                                                             const SelectedDevice& device) {
    // A stop may have cancelled the start; the clean-up must still reach the worker.
    worker_->clear_cancellation();
    auto cleared = request_with_timeout(backend, "clear_location", {{"udid", device.udid.str()}},
                                        &OperationTimeouts::location_clear);
    if (cleared && reply_flag_is(*cleared, "active", false)) {
        return fail_after_definite_outcome(std::move(start_error));
    }
    const std::string cleanup = cleared ? "Unexpected cleanup response: " + compact(*cleared)
                                        : ipc_error_text(cleared.error());
    return fail_with_restore_required(BridgeError(
        BridgeErrorCode::CoordinatesNotApplied,
        "The start result is uncertain and automatic cleanup could not be confirmed. Use Try "
        "location restore in Devices.",
        "Start: " + ipc_error_text(start_error) + "; cleanup: " + cleanup));
}

BridgeError PyMobileDeviceBridge::fail_after_definite_outcome(BridgeError start_error) {
    if (auto cleared = recovery_marker_.clear(); !cleared) {
        // The marker stays on disk, so the status must say that a restore is required.
        return fail_with_restore_required(std::move(cleared).error());
    }
    return fail_after_confirmed_cleanup(std::move(start_error));
}

}  // namespace quorvane

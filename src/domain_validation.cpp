// The rules a coordinate pair and a simulation configuration must meet before they are used.
#include <cmath>

#include "domain.hpp"
#include "base/utf8.hpp"

namespace quorvane {

namespace {

BridgeError invalid_input(const char* message) {
    return BridgeError(BridgeErrorCode::InvalidInput, message);
}

bool within(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

bool valid_latitude(double value) {
    return std::isfinite(value) && std::fabs(value) <= 90;
}
bool valid_longitude(double value) {
    return std::isfinite(value) && std::fabs(value) <= 180;
}

bool plan_complete(const KovRoutePlan& plan) {
    return plan.stops.size() >= 2 && plan.stops.size() <= 25 && plan.path.size() >= 2 &&
           plan.path.size() <= 5000 && std::isfinite(plan.total_distance_meters) &&
           plan.total_distance_meters > 0;
}

bool speed_range_valid(const KovRoutePlan& plan, double config_speed) {
    const double fixed = plan.fixed_speed_meters_per_second.value_or(config_speed);
    const double min = plan.min_speed_meters_per_second.value_or(config_speed);
    const double max = plan.max_speed_meters_per_second.value_or(config_speed);
    return within(fixed, 0.2, 60) && within(min, 0.2, 60) && within(max, 0.2, 60) && min <= max;
}

bool road_speeds_valid(const KovRoutePlan& plan) {
    if (plan.speed_source != RouteSpeedSource::RoadLimits) {
        return true;
    }
    if (plan.profile != TravelProfile::Driving) {
        return false;
    }
    for (const RoutePoint& point : plan.path) {
        if (!point.road_speed_meters_per_second ||
            !within(*point.road_speed_meters_per_second, 0.2, 60) || !point.speed_limit_known) {
            return false;
        }
    }
    return true;
}

bool geometry_valid(const KovRoutePlan& plan) {
    const double bound = plan.total_distance_meters + 0.01;
    for (const KovRouteStop& stop : plan.stops) {
        if (!valid_latitude(stop.latitude) || !valid_longitude(stop.longitude) ||
            stop.dwell_seconds > 86400 || !within(stop.route_distance_meters, 0, bound)) {
            return false;
        }
    }
    for (const RoutePoint& point : plan.path) {
        if (!valid_latitude(point.latitude) || !valid_longitude(point.longitude) ||
            !within(point.distance_meters, 0, bound)) {
            return false;
        }
    }
    for (std::size_t i = 1; i < plan.path.size(); ++i) {
        if (plan.path[i].distance_meters < plan.path[i - 1].distance_meters) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<Coordinates> Coordinates::try_new(double latitude, double longitude) {
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) {
        return invalid_input("Latitude and longitude must be finite numbers.");
    }
    if (std::fabs(latitude) > 90) {
        return invalid_input("Latitude must be between -90 and 90.");
    }
    if (std::fabs(longitude) > 180) {
        return invalid_input("Longitude must be between -180 and 180.");
    }
    return Coordinates{latitude, longitude};
}

Result<void> SimulationConfig::validate() const {
    const bool kov = mode == SimulationMode::KovRoute;
    if (!within(radius_meters, 1, 5)) {
        return invalid_input("Radius must be between 1 and 5 meters.");
    }
    if (kov ? (interval_seconds < 1 || interval_seconds > 10)
            : (interval_seconds < 10 || interval_seconds > 60)) {
        return invalid_input(kov ? "Kov Route update interval must be between 1 and 10 seconds."
                                 : "Update interval must be between 10 and 60 seconds.");
    }
    if (kov ? !within(speed_meters_per_second, 0.2, 60)
            : !within(speed_meters_per_second, 0.02, 0.2)) {
        return invalid_input(kov ? "Kov Route speed must be between 0.2 and 60 meters per second."
                                 : "Micro Route speed must be between 0.02 and 0.2 meters per "
                                   "second.");
    }
    if (seed && utf8::length(*seed) > 64) {
        return invalid_input("The optional seed must contain at most 64 characters.");
    }
    if (kov && !kov_route) {
        return invalid_input("Calculate a street route before starting Kov Route.");
    }
    if (!kov) {
        if (kov_route) {
            return invalid_input("A Kov Route plan can only be used with Kov Route mode.");
        }
        return {};
    }
    const KovRoutePlan& plan = *kov_route;
    if (!plan_complete(plan)) {
        return invalid_input("The Kov Route plan is incomplete.");
    }
    if (!speed_range_valid(plan, speed_meters_per_second)) {
        return invalid_input("The Kov Route speed range is invalid.");
    }
    if (!road_speeds_valid(plan)) {
        return invalid_input("The Kov Route road-speed data is invalid.");
    }
    if (!geometry_valid(plan)) {
        return invalid_input("The Kov Route contains invalid route geometry.");
    }
    return {};
}

}  // namespace quorvane

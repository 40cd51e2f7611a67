#include "domain.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json_reader.hpp"
#include "utc_clock.hpp"
#include "base/utf8.hpp"

namespace quorvane {

bool is_busy(DevicePhase phase) {
    switch (phase) {
        case DevicePhase::DeviceDetected:
        case DevicePhase::PreparingDeveloperServices:
        case DevicePhase::StartingTunnel:
        case DevicePhase::ApplyingLocation:
        case DevicePhase::RestoringRealLocation:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------
// ActiveSimulation

ActiveSimulation ActiveSimulation::from_request(const SimulationRequest& request) {
    return from_request(request, std::chrono::system_clock::now());
}

ActiveSimulation ActiveSimulation::from_request(const SimulationRequest& request,
                                                std::chrono::system_clock::time_point now) {
    const LocationTarget& target = request.target;
    const SimulationConfig& config = request.config;
    ActiveSimulation simulation;
    simulation.latitude = target.latitude;
    simulation.longitude = target.longitude;
    simulation.label = std::string(utf8::prefix(target.label, 180));
    simulation.started_at = rfc3339_utc_seconds(now);
    simulation.mode = config.mode;
    simulation.center = Coordinates{target.latitude, target.longitude};
    simulation.radius_meters = config.radius_meters;
    simulation.interval_seconds = config.interval_seconds;
    simulation.speed_meters_per_second = config.speed_meters_per_second;
    simulation.paused = false;
    simulation.distance_meters = 0;
    simulation.update_count = 0;
    simulation.route = {
        RoutePoint{target.latitude, target.longitude, 0, std::nullopt, std::nullopt}};
    return simulation;
}

// ---------------------------------------------------------------------------------------------
// Writers

using OrderedJson = nlohmann::ordered_json;

namespace {

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

void to_json(OrderedJson& out, const DeviceInfo& v) {
    out = OrderedJson::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["model"] = v.model;
    out["productType"] = v.product_type;
    out["iosVersion"] = v.ios_version;
    out["connectionType"] = v.connection_type;
    out["paired"] = v.paired;
    out["unlocked"] = v.unlocked;
    out["developerMode"] = v.developer_mode;
    out["maskedUdid"] = v.masked_udid;
}

void to_json(OrderedJson& out, const Coordinates& v) {
    out = OrderedJson::object();
    out["latitude"] = v.latitude;
    out["longitude"] = v.longitude;
}

void to_json(OrderedJson& out, const RoutePoint& v) {
    out = OrderedJson::object();
    out["latitude"] = v.latitude;
    out["longitude"] = v.longitude;
    out["distanceMeters"] = v.distance_meters;
    if (v.road_speed_meters_per_second) {
        out["roadSpeedMetersPerSecond"] = *v.road_speed_meters_per_second;
    }
    if (v.speed_limit_known) {
        out["speedLimitKnown"] = *v.speed_limit_known;
    }
}

void to_json(OrderedJson& out, const ActiveSimulation& v) {
    out = OrderedJson::object();
    out["latitude"] = v.latitude;
    out["longitude"] = v.longitude;
    out["label"] = v.label;
    out["startedAt"] = v.started_at;
    out["mode"] = v.mode;
    out["center"] = v.center;
    out["radiusMeters"] = v.radius_meters;
    out["intervalSeconds"] = v.interval_seconds;
    out["speedMetersPerSecond"] = v.speed_meters_per_second;
    out["paused"] = v.paused;
    out["distanceMeters"] = v.distance_meters;
    out["updateCount"] = v.update_count;
    out["route"] = v.route;
}

void to_json(OrderedJson& out, const DeviceStatus& v) {
    out = OrderedJson::object();
    out["phase"] = v.phase;
    out["device"] = or_null(v.device);
    out["tunnel"] = v.tunnel;
    out["developerImage"] = v.developer_image;
    out["dvt"] = v.dvt;
    out["simulation"] = or_null(v.simulation);
    out["restoreRequired"] = v.restore_required;
    out["progress"] = v.progress;
    out["message"] = v.message;
    if (v.technical_details) {
        out["technicalDetails"] = *v.technical_details;
    }
}

void to_json(OrderedJson& out, const DependencyCheck& v) {
    out = OrderedJson::object();
    out["id"] = v.id;
    out["label"] = v.label;
    out["status"] = v.status;
    out["detail"] = v.detail;
    if (v.action) {
        out["action"] = *v.action;
    }
}

void to_json(OrderedJson& out, const EnvironmentReport& v) {
    out = OrderedJson::object();
    out["platform"] = v.platform;
    out["pythonVersion"] = or_null(v.python_version);
    out["pymobiledeviceVersion"] = or_null(v.pymobiledevice_version);
    out["checks"] = v.checks;
    out["allReady"] = v.all_ready;
}

std::string dump_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string to_json_text(const DeviceStatus& value) {
    return dump_compact(OrderedJson(value));
}
std::string to_json_text(const EnvironmentReport& value) {
    return dump_compact(OrderedJson(value));
}
std::string to_json_text(const ActiveSimulation& value) {
    return dump_compact(OrderedJson(value));
}

// ---------------------------------------------------------------------------------------------
// Readers

namespace {

using json_read::ArrayForm;
using json_read::Field;
using json_read::Json;
using json_read::Presence;
using json_read::read_bool;
using json_read::read_f64;
using json_read::read_string;
using json_read::read_u64;
template <class Enum>
ReadResult<Enum> read_enum(const Json& value) {
    auto index = json_read::read_variant_index(value, EnumTexts<Enum>::names);
    if (!index) {
        return std::move(index).error();
    }
    return static_cast<Enum>(index.value());
}

template <class T, std::size_t N>
ReadResult<T> read_as(const Json& value, std::string_view name, T& out,
                      const std::array<Field, N>& fields,
                      ArrayForm form = ArrayForm::DefaultsMayBeLeftOff) {
    if (auto error = json_read::read_record(value, name, fields, form)) {
        return std::move(*error);
    }
    return std::move(out);
}

}  // namespace

ReadResult<SimulationMode> read_simulation_mode(const Json& value) {
    return read_enum<SimulationMode>(value);
}

ReadResult<TimeoutProfile> read_timeout_profile(const Json& value) {
    return read_enum<TimeoutProfile>(value);
}

ReadResult<TravelProfile> read_travel_profile(const Json& value) {
    return read_enum<TravelProfile>(value);
}

ReadResult<RouteSpeedSource> read_route_speed_source(const Json& value) {
    return read_enum<RouteSpeedSource>(value);
}

ReadResult<Coordinates> read_coordinates(const Json& value) {
    Coordinates out;
    const std::array fields = {
        json_read::required("latitude", out.latitude, read_f64),
        json_read::required("longitude", out.longitude, read_f64),
    };
    return read_as(value, "Coordinates", out, fields);
}

ReadResult<RoutePoint> read_route_point(const Json& value) {
    RoutePoint out;
    const std::array fields = {
        json_read::required("latitude", out.latitude, read_f64),
        json_read::required("longitude", out.longitude, read_f64),
        json_read::required("distanceMeters", out.distance_meters, read_f64),
        json_read::optional("roadSpeedMetersPerSecond", out.road_speed_meters_per_second, read_f64),
        json_read::optional("speedLimitKnown", out.speed_limit_known, read_bool),
    };
    return read_as(value, "RoutePoint", out, fields);
}

ReadResult<std::vector<RoutePoint>> read_route_points(const Json& value) {
    return json_read::read_list(value, read_route_point);
}

ReadResult<KovRouteStop> read_kov_route_stop(const Json& value) {
    KovRouteStop out;
    const std::array fields = {
        json_read::required("latitude", out.latitude, read_f64),
        json_read::required("longitude", out.longitude, read_f64),
        json_read::required("dwellSeconds", out.dwell_seconds, read_u64),
        json_read::required("routeDistanceMeters", out.route_distance_meters, read_f64),
    };
    return read_as(value, "KovRouteStop", out, fields);
}

ReadResult<KovRoutePlan> read_kov_route_plan(const Json& value) {
    KovRoutePlan out;
    const auto read_stops = [](const Json& v) {
        return json_read::read_list(v, read_kov_route_stop);
    };
    const std::array fields = {
        json_read::required("profile", out.profile, read_travel_profile),
        json_read::defaulted("speedSource", out.speed_source, read_route_speed_source),
        json_read::optional("fixedSpeedMetersPerSecond", out.fixed_speed_meters_per_second,
                            read_f64),
        json_read::optional("minSpeedMetersPerSecond", out.min_speed_meters_per_second, read_f64),
        json_read::optional("maxSpeedMetersPerSecond", out.max_speed_meters_per_second, read_f64),
        json_read::defaulted("variableSpeed", out.variable_speed, read_bool),
        json_read::defaulted("trafficStops", out.traffic_stops, read_bool),
        json_read::required("stops", out.stops, read_stops),
        json_read::required("path", out.path, read_route_points),
        json_read::required("totalDistanceMeters", out.total_distance_meters, read_f64),
    };
    return read_as(value, "KovRoutePlan", out, fields);
}

ReadResult<LocationTarget> read_location_target(const Json& value) {
    LocationTarget out;
    const std::array fields = {
        json_read::required("latitude", out.latitude, read_f64),
        json_read::required("longitude", out.longitude, read_f64),
        json_read::required("label", out.label, read_string),
    };
    return read_as(value, "LocationTarget", out, fields);
}

ReadResult<SimulationConfig> read_simulation_config(const Json& value) {
    SimulationConfig out;
    const std::array fields = {
        json_read::required("mode", out.mode, read_simulation_mode),
        json_read::required("radiusMeters", out.radius_meters, read_f64),
        json_read::required("intervalSeconds", out.interval_seconds, read_u64),
        json_read::required("speedMetersPerSecond", out.speed_meters_per_second, read_f64),
        // In the array form the seed must be given (as a text or null).
        json_read::optional("seed", out.seed, read_string, Presence::OptionalPositional),
        json_read::optional("kovRoute", out.kov_route, read_kov_route_plan),
    };
    return read_as(value, "SimulationConfig", out, fields);
}

ReadResult<SimulationRequest> read_simulation_request(const Json& value) {
    SimulationRequest out;
    const std::array fields = {
        json_read::required("target", out.target, read_location_target),
        json_read::required("config", out.config, read_simulation_config),
    };
    return read_as(value, "SimulationRequest", out, fields);
}

}  // namespace quorvane

#include "domain.hpp"

#include <array>
#include <cmath>
#include <span>

#include "utc_clock.hpp"
#include "utf8.hpp"
#include "uuid.hpp"

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// Enumeration texts

namespace {

constexpr std::array<std::string_view, 12> kDevicePhases = {
    "noDevice",
    "deviceDetected",
    "deviceLocked",
    "trustRequired",
    "developerModeRequired",
    "preparingDeveloperServices",
    "startingTunnel",
    "ready",
    "applyingLocation",
    "locationActive",
    "restoringRealLocation",
    "error",
};
constexpr std::array<std::string_view, 5> kTunnelStates = {"notRequired", "stopped", "starting",
                                                           "running", "error"};
constexpr std::array<std::string_view, 5> kDeveloperImageStates = {"unknown", "notMounted",
                                                                   "mounting", "mounted", "error"};
constexpr std::array<std::string_view, 4> kDvtStates = {"stopped", "checking", "ready", "error"};
constexpr std::array<std::string_view, 2> kConnectionTypes = {"usb", "network"};
constexpr std::array<std::string_view, 3> kDeveloperModeStates = {"enabled", "disabled", "unknown"};
constexpr std::array<std::string_view, 3> kCheckStatuses = {"ready", "missing", "warning"};
constexpr std::array<std::string_view, 4> kSimulationModes = {"fixed", "precisionTest",
                                                              "microRoute", "kovRoute"};
constexpr std::array<std::string_view, 3> kTravelProfiles = {"walking", "cycling", "driving"};
constexpr std::array<std::string_view, 2> kRouteSpeedSources = {"custom", "roadLimits"};
constexpr std::array<std::string_view, 2> kTimeoutProfiles = {"standard", "patient"};

template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) {
    auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : names[N - 1];
}

}  // namespace

std::string_view to_string(DevicePhase v) {
    return name_of(v, kDevicePhases);
}
std::string_view to_string(TunnelState v) {
    return name_of(v, kTunnelStates);
}
std::string_view to_string(DeveloperImageState v) {
    return name_of(v, kDeveloperImageStates);
}
std::string_view to_string(DvtState v) {
    return name_of(v, kDvtStates);
}
std::string_view to_string(ConnectionType v) {
    return name_of(v, kConnectionTypes);
}
std::string_view to_string(DeveloperModeState v) {
    return name_of(v, kDeveloperModeStates);
}
std::string_view to_string(CheckStatus v) {
    return name_of(v, kCheckStatuses);
}
std::string_view to_string(SimulationMode v) {
    return name_of(v, kSimulationModes);
}
std::string_view to_string(TravelProfile v) {
    return name_of(v, kTravelProfiles);
}
std::string_view to_string(RouteSpeedSource v) {
    return name_of(v, kRouteSpeedSources);
}
std::string_view to_string(TimeoutProfile v) {
    return name_of(v, kTimeoutProfiles);
}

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
// Device identity

Result<RawUdid> RawUdid::create(std::string_view text) {
    const BridgeError invalid(BridgeErrorCode::InvalidResponse,
                              "The device service returned an invalid identifier.");
    if (text.empty() || text.size() > 128) {
        return invalid;
    }
    for (char c : text) {
        bool allowed =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!allowed) {
            return invalid;
        }
    }
    return RawUdid(std::string(text));
}

std::string RawUdid::masked() const {
    static constexpr std::string_view kBullet = "\u2022";
    std::string out;
    if (value_.size() <= 8) {
        for (int i = 0; i < 8; ++i) {
            out += kBullet;
        }
        return out;
    }
    out = value_.substr(0, 6);
    for (int i = 0; i < 6; ++i) {
        out += kBullet;
    }
    out += value_.substr(value_.size() - 4);
    return out;
}

std::string opaque_device_id() {
    return "device-" + new_uuid_v4();
}

TunnelStrategy tunnel_strategy(const SemVer& ios_version) {
    static const SemVer kFirstTunnelVersion{17, 0, 0, "", ""};
    return ios_version >= kFirstTunnelVersion ? TunnelStrategy::Required
                                              : TunnelStrategy::NotRequired;
}

// ---------------------------------------------------------------------------------------------
// Validation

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

void to_json(OrderedJson& out, DevicePhase v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, TunnelState v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, DeveloperImageState v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, DvtState v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, ConnectionType v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, DeveloperModeState v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, CheckStatus v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, SimulationMode v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, TravelProfile v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, RouteSpeedSource v) {
    out = to_string(v);
}
void to_json(OrderedJson& out, TimeoutProfile v) {
    out = to_string(v);
}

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

template <class Enum, std::size_t N>
ReadResult<Enum> read_enum(const Json& value, const std::array<std::string_view, N>& names) {
    auto index = json_read::read_variant_index(value, names);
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
    return read_enum<SimulationMode>(value, kSimulationModes);
}

ReadResult<TimeoutProfile> read_timeout_profile(const Json& value) {
    return read_enum<TimeoutProfile>(value, kTimeoutProfiles);
}

ReadResult<TravelProfile> read_travel_profile(const Json& value) {
    return read_enum<TravelProfile>(value, kTravelProfiles);
}

ReadResult<RouteSpeedSource> read_route_speed_source(const Json& value) {
    return read_enum<RouteSpeedSource>(value, kRouteSpeedSources);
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

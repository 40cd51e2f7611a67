// The device, simulation and environment records shared by the whole backend, their JSON forms on
// the IPC boundary and their validation.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "bridge_error.hpp"
#include "device_identity.hpp"
#include "domain_enums.hpp"
#include "read_error.hpp"

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// Records. Members are in the order of their JSON keys.

struct DeviceInfo {
    std::string id;
    std::string name;
    std::string model;
    std::string product_type;
    std::string ios_version;
    ConnectionType connection_type = ConnectionType::Usb;
    bool paired = false;
    bool unlocked = false;
    DeveloperModeState developer_mode = DeveloperModeState::Unknown;
    std::string masked_udid;
    bool operator==(const DeviceInfo&) const = default;
};

struct Coordinates {
    double latitude = 0;
    double longitude = 0;

    // Both finite, |latitude| <= 90, |longitude| <= 180; InvalidInput otherwise.
    static Result<Coordinates> try_new(double latitude, double longitude);
    bool operator==(const Coordinates&) const = default;
};

struct RoutePoint {
    double latitude = 0;
    double longitude = 0;
    double distance_meters = 0;
    std::optional<double> road_speed_meters_per_second;
    std::optional<bool> speed_limit_known;
    bool operator==(const RoutePoint&) const = default;
};

struct KovRouteStop {
    double latitude = 0;
    double longitude = 0;
    std::uint64_t dwell_seconds = 0;
    double route_distance_meters = 0;
    bool operator==(const KovRouteStop&) const = default;
};

struct KovRoutePlan {
    TravelProfile profile = TravelProfile::Walking;
    RouteSpeedSource speed_source = RouteSpeedSource::Custom;
    std::optional<double> fixed_speed_meters_per_second;
    std::optional<double> min_speed_meters_per_second;
    std::optional<double> max_speed_meters_per_second;
    bool variable_speed = false;
    bool traffic_stops = false;
    std::vector<KovRouteStop> stops;
    std::vector<RoutePoint> path;
    double total_distance_meters = 0;
    bool operator==(const KovRoutePlan&) const = default;
};

struct LocationTarget {
    double latitude = 0;
    double longitude = 0;
    std::string label;
    bool operator==(const LocationTarget&) const = default;
};

struct SimulationConfig {
    SimulationMode mode = SimulationMode::Fixed;
    double radius_meters = 0;
    std::uint64_t interval_seconds = 0;
    double speed_meters_per_second = 0;
    std::optional<std::string> seed;
    std::optional<KovRoutePlan> kov_route;

    // The first failing rule's InvalidInput error, without details.
    Result<void> validate() const;
    bool operator==(const SimulationConfig&) const = default;
};

struct SimulationRequest {
    LocationTarget target;
    SimulationConfig config;
    bool operator==(const SimulationRequest&) const = default;
};

// The running simulation as shown to the user.
struct ActiveSimulation {
    double latitude = 0;
    double longitude = 0;
    std::string label;       // at most 180 characters
    std::string started_at;  // RFC 3339, whole seconds, "Z"
    SimulationMode mode = SimulationMode::Fixed;
    Coordinates center;
    double radius_meters = 0;
    std::uint64_t interval_seconds = 0;
    double speed_meters_per_second = 0;
    bool paused = false;
    double distance_meters = 0;
    std::uint64_t update_count = 0;
    std::vector<RoutePoint> route;

    // The record of a simulation that has just started, stamped with the current UTC time.
    static ActiveSimulation from_request(const SimulationRequest& request);
    static ActiveSimulation from_request(const SimulationRequest& request,
                                         std::chrono::system_clock::time_point now);
    bool operator==(const ActiveSimulation&) const = default;
};

struct DeviceStatus {
    DevicePhase phase = DevicePhase::NoDevice;
    std::optional<DeviceInfo> device;
    TunnelState tunnel = TunnelState::Stopped;
    DeveloperImageState developer_image = DeveloperImageState::Unknown;
    DvtState dvt = DvtState::Stopped;
    std::optional<ActiveSimulation> simulation;
    bool restore_required = false;
    std::uint8_t progress = 0;  // 0 to 100
    std::string message;
    std::optional<std::string> technical_details;  // key left out when absent
    bool operator==(const DeviceStatus&) const = default;
};

struct DependencyCheck {
    std::string id;
    std::string label;
    CheckStatus status = CheckStatus::Ready;
    std::string detail;
    std::optional<std::string> action;  // key left out when absent
    bool operator==(const DependencyCheck&) const = default;
};

struct EnvironmentReport {
    std::string platform;
    std::optional<std::string> python_version;
    std::optional<std::string> pymobiledevice_version;
    std::vector<DependencyCheck> checks;
    bool all_ready = false;
    bool operator==(const EnvironmentReport&) const = default;
};

// ---------------------------------------------------------------------------------------------
// JSON writers: compact, keys in member order, absent optionals as null except
// `technicalDetails`, `action` and a route point's road-speed fields, which are left out.
// The *_text forms never throw: invalid UTF-8 in a text is written as U+FFFD.

void to_json(nlohmann::ordered_json& out, const DeviceInfo& value);
void to_json(nlohmann::ordered_json& out, const Coordinates& value);
void to_json(nlohmann::ordered_json& out, const RoutePoint& value);
void to_json(nlohmann::ordered_json& out, const ActiveSimulation& value);
void to_json(nlohmann::ordered_json& out, const DeviceStatus& value);
void to_json(nlohmann::ordered_json& out, const DependencyCheck& value);
void to_json(nlohmann::ordered_json& out, const EnvironmentReport& value);

std::string to_json_text(const DeviceStatus& value);
std::string to_json_text(const EnvironmentReport& value);
std::string to_json_text(const ActiveSimulation& value);
// Compact text of any JSON value, never throwing on invalid UTF-8.
std::string dump_compact(const nlohmann::ordered_json& value);

// ---------------------------------------------------------------------------------------------
// JSON readers (rules in json_reader.hpp). Failures carry the reader's fault text.

// The IPC argument "request" of start_simulation and "profile" of configure_timeouts.
ReadResult<SimulationRequest> read_simulation_request(const nlohmann::json& value);
ReadResult<TimeoutProfile> read_timeout_profile(const nlohmann::json& value);

// Building blocks, also used for the worker's status replies.
ReadResult<SimulationMode> read_simulation_mode(const nlohmann::json& value);
ReadResult<Coordinates> read_coordinates(const nlohmann::json& value);  // no range check
ReadResult<RoutePoint> read_route_point(const nlohmann::json& value);
ReadResult<std::vector<RoutePoint>> read_route_points(const nlohmann::json& value);
ReadResult<LocationTarget> read_location_target(const nlohmann::json& value);
ReadResult<SimulationConfig> read_simulation_config(const nlohmann::json& value);
ReadResult<KovRoutePlan> read_kov_route_plan(const nlohmann::json& value);
ReadResult<KovRouteStop> read_kov_route_stop(const nlohmann::json& value);
ReadResult<TravelProfile> read_travel_profile(const nlohmann::json& value);
ReadResult<RouteSpeedSource> read_route_speed_source(const nlohmann::json& value);

}  // namespace quorvane

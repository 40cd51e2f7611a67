#include "movement.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quorvane::simulator {
namespace {

using nlohmann::json;

constexpr double kPi = 3.14159265358979323846;
constexpr double kMetersPerDegree = 6371008.8 * kPi / 180.0;
constexpr std::size_t kTrailLength = 60;
constexpr std::size_t kMaxRoutePoints = 180;
constexpr std::uint64_t kMaxStepsSimulated = 5'000'000;
constexpr std::uint64_t kMaxIntervalSeconds = 86'400;
// Brief pauses along a street route when "traffic_stops" is set.
constexpr double kTrafficStopEveryMeters = 400.0;
constexpr double kTrafficStopSeconds = 10.0;

struct PlanError : std::runtime_error {
    PlanError(std::string code_, const std::string& message)
        : std::runtime_error(message), code(std::move(code_)) {}
    std::string code;
};

// ---- Reading the params -------------------------------------------------------------------

const json& member(const json& object, const std::string& key, const std::string& where) {
    if (!object.contains(key)) {
        throw PlanError("invalid_request", where + " has no \"" + key + "\".");
    }
    return object.at(key);
}

double number(const json& object, const std::string& key, const std::string& where) {
    const json& value = member(object, key, where);
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        throw PlanError("invalid_request", where + " \"" + key + "\" must be a finite number.");
    }
    return value.get<double>();
}

double positive_number(const json& object, const std::string& key, const std::string& where) {
    const double value = number(object, key, where);
    if (value <= 0) {
        throw PlanError("invalid_request", where + " \"" + key + "\" must be above 0.");
    }
    return value;
}

std::uint64_t unsigned_number(const json& object, const std::string& key,
                              const std::string& where) {
    const json& value = member(object, key, where);
    if (!value.is_number_unsigned()) {
        throw PlanError("invalid_request", where + " \"" + key + "\" must be a whole number.");
    }
    return value.get<std::uint64_t>();
}

bool boolean(const json& object, const std::string& key, const std::string& where) {
    const json& value = member(object, key, where);
    if (!value.is_boolean()) {
        throw PlanError("invalid_request", where + " \"" + key + "\" must be true or false.");
    }
    return value.get<bool>();
}

std::string text(const json& object, const std::string& key, const std::string& where) {
    const json& value = member(object, key, where);
    if (!value.is_string()) {
        throw PlanError("invalid_request", where + " \"" + key + "\" must be a string.");
    }
    return value.get<std::string>();
}

Coordinates coordinates(const json& object, const std::string& where) {
    const json& latitude = member(object, "latitude", where);
    const json& longitude = member(object, "longitude", where);
    if (!latitude.is_number() || !longitude.is_number()) {
        throw PlanError("invalid_coordinates", where + " coordinates must be numbers.");
    }
    const Coordinates point{latitude.get<double>(), longitude.get<double>()};
    if (!std::isfinite(point.latitude) || !std::isfinite(point.longitude) ||
        std::fabs(point.latitude) > 90 || std::fabs(point.longitude) > 180) {
        throw PlanError("invalid_coordinates", where + " coordinates are out of range.");
    }
    return point;
}

const json& list(const json& object, const std::string& key, const std::string& where) {
    const json& value = member(object, key, where);
    if (!value.is_array()) {
        throw PlanError("invalid_request", where + " \"" + key + "\" must be a list.");
    }
    return value;
}

RoutePathPoint read_path_point(const json& value, const std::string& where) {
    if (!value.is_object()) {
        throw PlanError("invalid_request", where + " must be an object.");
    }
    RoutePathPoint point;
    point.position = coordinates(value, where);
    point.distance_meters = number(value, "distance_meters", where);
    const json& road_speed = member(value, "road_speed_meters_per_second", where);
    if (!road_speed.is_null()) {
        point.road_speed = number(value, "road_speed_meters_per_second", where);
    }
    const json& limit_known = member(value, "speed_limit_known", where);
    if (!limit_known.is_null()) {
        point.speed_limit_known = boolean(value, "speed_limit_known", where);
    }
    return point;
}

RouteStopPoint read_stop(const json& value, const std::string& where) {
    if (!value.is_object()) {
        throw PlanError("invalid_request", where + " must be an object.");
    }
    RouteStopPoint stop;
    stop.position = coordinates(value, where);
    stop.dwell_seconds = unsigned_number(value, "dwell_seconds", where);
    stop.route_distance_meters = number(value, "route_distance_meters", where);
    return stop;
}

StreetRoute read_route(const json& value) {
    const std::string where = "kov_route";
    if (!value.is_object()) {
        throw PlanError("invalid_request", "kov_route must be an object.");
    }
    StreetRoute route;
    route.profile = text(value, "profile", where);
    const std::string source = text(value, "speed_source", where);
    if (source != "custom" && source != "roadLimits") {
        throw PlanError("invalid_request", "kov_route \"speed_source\" is unknown.");
    }
    route.road_limits = source == "roadLimits";
    route.fixed_speed = positive_number(value, "fixed_speed_meters_per_second", where);
    route.min_speed = positive_number(value, "min_speed_meters_per_second", where);
    route.max_speed = positive_number(value, "max_speed_meters_per_second", where);
    route.variable_speed = boolean(value, "variable_speed", where);
    route.traffic_stops = boolean(value, "traffic_stops", where);
    const json& stops = list(value, "stops", where);
    for (std::size_t i = 0; i < stops.size(); ++i) {
        route.stops.push_back(read_stop(stops[i], "kov_route.stops[" + std::to_string(i) + "]"));
    }
    const json& path = list(value, "path", where);
    for (std::size_t i = 0; i < path.size(); ++i) {
        route.path.push_back(read_path_point(path[i], "kov_route.path[" + std::to_string(i) + "]"));
    }
    if (route.path.size() < 2) {
        throw PlanError("invalid_request", "kov_route \"path\" needs at least two points.");
    }
    for (std::size_t i = 1; i < route.path.size(); ++i) {
        if (route.path[i].distance_meters < route.path[i - 1].distance_meters) {
            throw PlanError("invalid_request", "kov_route path distances must not decrease.");
        }
    }
    route.total_distance_meters = number(value, "total_distance_meters", where);
    return route;
}

MovementPlan read_plan_or_throw(const json& params) {
    const std::string where = "start_location";
    MovementPlan plan;
    plan.udid = text(params, "udid", where);
    plan.center = coordinates(params, where);
    plan.mode = text(params, "mode", where);
    if (plan.mode != "fixed" && plan.mode != "precisionTest" && plan.mode != "microRoute" &&
        plan.mode != "kovRoute") {
        throw PlanError("invalid_request", "The mode \"" + plan.mode + "\" is unknown.");
    }
    plan.radius_meters = positive_number(params, "radius_meters", where);
    plan.interval_seconds = unsigned_number(params, "interval_seconds", where);
    if (plan.interval_seconds == 0 || plan.interval_seconds > kMaxIntervalSeconds) {
        throw PlanError("invalid_request",
                        "start_location \"interval_seconds\" must be from 1 to 86400.");
    }
    plan.speed = positive_number(params, "speed_meters_per_second", where);
    const json& seed = member(params, "seed", where);
    if (!seed.is_null()) {
        plan.seed = text(params, "seed", where);
    }
    const json& route = member(params, "kov_route", where);
    if (plan.mode == "kovRoute") {
        if (route.is_null()) {
            throw PlanError("invalid_request", "kovRoute needs a kov_route.");
        }
        plan.route = read_route(route);
    } else if (!route.is_null()) {
        throw PlanError("invalid_request", "kov_route is only used in the mode kovRoute.");
    }
    return plan;
}

// ---- Randomness and geometry --------------------------------------------------------------

std::uint64_t seed_hash(const std::optional<std::string>& seed) {
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (const unsigned char c : seed.value_or("quorvane-default-seed")) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash;
}

// splitmix64: small, fast and the same on every platform.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)

  private:
    std::uint64_t state_;
};

struct Offset {
    double east = 0;
    double north = 0;
    double length() const { return std::hypot(east, north); }
};

Coordinates displaced(const Coordinates& center, const Offset& offset) {
    const double latitude =
        std::clamp(center.latitude + offset.north / kMetersPerDegree, -90.0, 90.0);
    const double scale = std::max(std::cos(center.latitude * kPi / 180.0), 1e-6);
    double longitude = center.longitude + offset.east / (kMetersPerDegree * scale);
    longitude = std::remainder(longitude, 360.0);  // back into [-180, 180]
    return {latitude, longitude};
}

json route_point(const Coordinates& position, double distance,
                 const std::optional<double>& road_speed = std::nullopt,
                 const std::optional<bool>& limit_known = std::nullopt) {
    json point = {{"latitude", position.latitude},
                  {"longitude", position.longitude},
                  {"distanceMeters", distance}};
    if (road_speed) {
        point["roadSpeedMetersPerSecond"] = *road_speed;
    }
    if (limit_known) {
        point["speedLimitKnown"] = *limit_known;
    }
    return point;
}

json trail_json(const MovementPlan& plan, const std::vector<Offset>& trail) {
    json route = json::array();
    for (const auto& offset : trail) {
        route.push_back(route_point(displaced(plan.center, offset), offset.length()));
    }
    return route;
}

Telemetry from_trail(const MovementPlan& plan, const std::vector<Offset>& trail) {
    Telemetry telemetry;
    telemetry.current = displaced(plan.center, trail.back());
    telemetry.distance_meters = trail.back().length();
    telemetry.route = trail_json(plan, trail);
    return telemetry;
}

// ---- The modes ----------------------------------------------------------------------------

Telemetry fixed_point(const MovementPlan& plan) {
    return from_trail(plan, {Offset{}});
}

// Each update steps towards a fresh random point inside the radius, no further than the speed
// allows in one interval. The disc is convex, so every position stays inside it.
Telemetry precision_test(const MovementPlan& plan, std::uint64_t index) {
    Random random(seed_hash(plan.seed));
    const double inner = 0.9 * plan.radius_meters;
    const double max_step = plan.speed * static_cast<double>(plan.interval_seconds);
    std::vector<Offset> trail{Offset{}};
    Offset position;
    const std::uint64_t steps = std::min(index, kMaxStepsSimulated);
    for (std::uint64_t k = 1; k <= steps; ++k) {
        const double reach = inner * std::sqrt(random.unit());
        const double angle = 2 * kPi * random.unit();
        const Offset target{reach * std::cos(angle), reach * std::sin(angle)};
        const Offset towards{target.east - position.east, target.north - position.north};
        const double gap = towards.length();
        if (gap > max_step) {
            position.east += towards.east / gap * max_step;
            position.north += towards.north / gap * max_step;
        } else {
            position = target;
        }
        if (steps - k < kTrailLength) {
            trail.push_back(position);
        }
    }
    if (trail.size() > kTrailLength) {
        trail.erase(trail.begin(), trail.end() - kTrailLength);
    }
    return from_trail(plan, trail);
}

// Round a loop inside the radius at the configured speed; the seed picks the starting angle.
Telemetry micro_route(const MovementPlan& plan, std::uint64_t index) {
    Random random(seed_hash(plan.seed));
    const double loop = 0.8 * plan.radius_meters;
    const double start_angle = 2 * kPi * random.unit();
    const double step_angle = plan.speed * static_cast<double>(plan.interval_seconds) / loop;
    std::vector<Offset> trail;
    const std::uint64_t first = index >= kTrailLength ? index - kTrailLength + 1 : 0;
    for (std::uint64_t k = first; k <= index; ++k) {
        const double angle = std::fmod(start_angle + static_cast<double>(k) * step_angle, 2 * kPi);
        trail.push_back(Offset{loop * std::cos(angle), loop * std::sin(angle)});
    }
    return from_trail(plan, trail);
}

// A stretch of the street-route timeline: from t0 to t1 the distance along the path goes
// linearly from d0 to d1 (equal while waiting).
struct Phase {
    double t0, t1, d0, d1;
};

class StreetRouteTimeline {
  public:
    StreetRouteTimeline(const StreetRoute& route, const std::optional<std::string>& seed)
        : route_(route), seed_(seed_hash(seed)) {
        build();
    }

    double distance_at(double seconds) const {
        const auto after =
            std::upper_bound(phases_.begin(), phases_.end(), seconds,
                             [](double t, const Phase& phase) { return t < phase.t0; });
        if (after == phases_.begin()) {
            return start();
        }
        const Phase& phase = *(after - 1);
        if (seconds >= phase.t1 || phase.t1 <= phase.t0) {
            return phase.d1;
        }
        return phase.d0 + (phase.d1 - phase.d0) * (seconds - phase.t0) / (phase.t1 - phase.t0);
    }

    Coordinates position_at(double distance) const {
        const auto& path = route_.path;
        const std::size_t i = segment_at(distance);
        const double span = path[i + 1].distance_meters - path[i].distance_meters;
        const double fraction =
            span > 0 ? std::clamp((distance - path[i].distance_meters) / span, 0.0, 1.0) : 0.0;
        const auto& a = path[i].position;
        const auto& b = path[i + 1].position;
        return {a.latitude + (b.latitude - a.latitude) * fraction,
                a.longitude + (b.longitude - a.longitude) * fraction};
    }

    double start() const { return route_.path.front().distance_meters; }
    double end() const { return route_.path.back().distance_meters; }

  private:
    struct Mark {
        double distance;
        double wait_seconds;
    };

    std::size_t segment_at(double distance) const {
        const auto& path = route_.path;
        const auto after = std::upper_bound(
            path.begin(), path.end(), distance,
            [](double d, const RoutePathPoint& point) { return d < point.distance_meters; });
        const auto index = static_cast<std::size_t>(
            std::max<std::ptrdiff_t>(0, std::distance(path.begin(), after) - 1));
        return std::min(index, path.size() - 2);
    }

    double speed_on(std::size_t segment) const {
        double speed = route_.fixed_speed;
        if (route_.road_limits) {
            speed = route_.path[segment].road_speed.value_or(route_.fixed_speed);
        } else if (route_.variable_speed) {
            Random random(seed_ ^ (0x9E3779B97F4A7C15ULL * (segment + 1)));
            speed = route_.min_speed + (route_.max_speed - route_.min_speed) * random.unit();
        }
        return std::max(speed, 0.01);
    }

    void travel_to(double target) {
        while (distance_ < target) {
            const std::size_t segment = segment_at(distance_);
            const double segment_end = route_.path[segment + 1].distance_meters;
            const double until = segment_end > distance_ ? std::min(target, segment_end) : target;
            const double seconds = (until - distance_) / speed_on(segment);
            phases_.push_back({time_, time_ + seconds, distance_, until});
            time_ += seconds;
            distance_ = until;
        }
    }

    void wait(double seconds) {
        if (seconds > 0) {
            phases_.push_back({time_, time_ + seconds, distance_, distance_});
            time_ += seconds;
        }
    }

    void build() {
        std::vector<Mark> marks;
        for (const auto& stop : route_.stops) {
            marks.push_back({std::clamp(stop.route_distance_meters, start(), end()),
                             static_cast<double>(stop.dwell_seconds)});
        }
        if (route_.traffic_stops) {
            for (double d = start() + kTrafficStopEveryMeters; d < end();
                 d += kTrafficStopEveryMeters) {
                marks.push_back({d, kTrafficStopSeconds});
            }
        }
        std::stable_sort(marks.begin(), marks.end(),
                         [](const Mark& a, const Mark& b) { return a.distance < b.distance; });
        distance_ = start();
        for (const auto& mark : marks) {
            travel_to(mark.distance);
            wait(mark.wait_seconds);
        }
        travel_to(end());
    }

    const StreetRoute& route_;
    std::uint64_t seed_;
    std::vector<Phase> phases_;
    double time_ = 0;
    double distance_ = 0;
};

json thinned_path(const StreetRoute& route) {
    const auto& path = route.path;
    json points = json::array();
    const std::size_t count = std::min(path.size(), kMaxRoutePoints);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index =
            count == path.size()
                ? i
                : static_cast<std::size_t>(
                      std::llround(static_cast<double>(i) * static_cast<double>(path.size() - 1) /
                                   static_cast<double>(count - 1)));
        const auto& point = path[index];
        points.push_back(route_point(point.position, point.distance_meters, point.road_speed,
                                     point.speed_limit_known));
    }
    return points;
}

Telemetry street_route(const MovementPlan& plan, std::uint64_t index) {
    const StreetRouteTimeline timeline(*plan.route, plan.seed);
    const double seconds = static_cast<double>(index) * static_cast<double>(plan.interval_seconds);
    const double distance = timeline.distance_at(seconds);
    Telemetry telemetry;
    telemetry.current = timeline.position_at(distance);
    telemetry.distance_meters = distance - timeline.start();
    telemetry.route = thinned_path(*plan.route);
    return telemetry;
}

}  // namespace

std::optional<MovementPlan> read_plan(const json& params, std::string& code, std::string& message) {
    try {
        if (!params.is_object()) {
            throw PlanError("invalid_request", "start_location params must be an object.");
        }
        return read_plan_or_throw(params);
    } catch (const PlanError& failure) {
        code = failure.code;
        message = failure.what();
        return std::nullopt;
    }
}

Telemetry simulate(const MovementPlan& plan, std::int64_t active_ms) {
    const std::uint64_t interval_ms = plan.interval_seconds * 1000;
    const std::uint64_t index =
        static_cast<std::uint64_t>(std::max<std::int64_t>(active_ms, 0)) / interval_ms;
    Telemetry telemetry;
    if (plan.mode == "precisionTest") {
        telemetry = precision_test(plan, index);
    } else if (plan.mode == "microRoute") {
        telemetry = micro_route(plan, index);
    } else if (plan.mode == "kovRoute") {
        telemetry = street_route(plan, index);
    } else {
        telemetry = fixed_point(plan);
    }
    telemetry.update_count = index + 1;
    return telemetry;
}

}  // namespace quorvane::simulator

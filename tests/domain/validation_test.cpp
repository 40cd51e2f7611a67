#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "domain.hpp"

namespace quorvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string kRadius = "Radius must be between 1 and 5 meters.";
const std::string kInterval = "Update interval must be between 10 and 60 seconds.";
const std::string kKovInterval = "Kov Route update interval must be between 1 and 10 seconds.";
const std::string kSpeed = "Micro Route speed must be between 0.02 and 0.2 meters per second.";
const std::string kKovSpeed = "Kov Route speed must be between 0.2 and 60 meters per second.";
const std::string kSeed = "The optional seed must contain at most 64 characters.";
const std::string kPlanMissing = "Calculate a street route before starting Kov Route.";
const std::string kPlanUnexpected = "A Kov Route plan can only be used with Kov Route mode.";
const std::string kIncomplete = "The Kov Route plan is incomplete.";
const std::string kSpeedRange = "The Kov Route speed range is invalid.";
const std::string kRoadSpeeds = "The Kov Route road-speed data is invalid.";
const std::string kGeometry = "The Kov Route contains invalid route geometry.";
const std::string kPass;

SimulationConfig fixed_config() {
    SimulationConfig config;
    config.mode = SimulationMode::Fixed;
    config.radius_meters = 2;
    config.interval_seconds = 20;
    config.speed_meters_per_second = 0.1;
    return config;
}

KovRoutePlan plan_with(std::size_t stops, std::size_t points) {
    KovRoutePlan plan;
    plan.profile = TravelProfile::Driving;
    plan.total_distance_meters = 1000;
    for (std::size_t i = 0; i < stops; ++i) {
        plan.stops.push_back({59.0, 18.0, 0, 0});
    }
    for (std::size_t i = 0; i < points; ++i) {
        plan.path.push_back({59.0, 18.0, 0, std::nullopt, std::nullopt});
    }
    return plan;
}

SimulationConfig kov_config() {
    SimulationConfig config = fixed_config();
    config.mode = SimulationMode::KovRoute;
    config.interval_seconds = 5;
    config.speed_meters_per_second = 1.4;
    config.kov_route = plan_with(2, 2);
    config.kov_route->path[1].distance_meters = 1000;
    config.kov_route->stops[1].route_distance_meters = 1000;
    return config;
}

SimulationConfig road_limits_config() {
    SimulationConfig config = kov_config();
    config.kov_route->speed_source = RouteSpeedSource::RoadLimits;
    for (RoutePoint& point : config.kov_route->path) {
        point.road_speed_meters_per_second = 13.9;
        point.speed_limit_known = true;
    }
    return config;
}

std::string utf8_repeat(const char* character, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += character;
    }
    return out;
}

struct Case {
    const char* name;
    std::function<SimulationConfig()> config;
    std::string expected;  // empty: passes
};

template <class Edit>
std::function<SimulationConfig()> from(SimulationConfig (*base)(), Edit edit) {
    return [base, edit] {
        SimulationConfig config = base();
        edit(config);
        return config;
    };
}

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto result = c.config().validate();
        if (c.expected.empty()) {
            EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().message;
            continue;
        }
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message, c.expected) << c.name;
        EXPECT_EQ(result.error().code, BridgeErrorCode::InvalidInput) << c.name;
        EXPECT_FALSE(result.error().details.has_value()) << c.name;
    }
}

using C = SimulationConfig;

TEST(SimulationConfigValidate, RadiusIntervalSpeedSeed) {
    expect_cases({
        {"base fixed", fixed_config, kPass},
        {"radius 1", from(fixed_config, [](C& c) { c.radius_meters = 1; }), kPass},
        {"radius 5", from(fixed_config, [](C& c) { c.radius_meters = 5; }), kPass},
        {"radius 0.999", from(fixed_config, [](C& c) { c.radius_meters = 0.999; }), kRadius},
        {"radius 5.001", from(fixed_config, [](C& c) { c.radius_meters = 5.001; }), kRadius},
        {"radius NaN", from(fixed_config, [](C& c) { c.radius_meters = kNaN; }), kRadius},
        {"radius inf", from(fixed_config, [](C& c) { c.radius_meters = kInf; }), kRadius},
        {"radius in kovRoute", from(kov_config, [](C& c) { c.radius_meters = 6; }), kRadius},
        {"radius before interval",
         from(fixed_config,
              [](C& c) {
                  c.radius_meters = 0;
                  c.interval_seconds = 0;
              }),
         kRadius},

        {"interval 10", from(fixed_config, [](C& c) { c.interval_seconds = 10; }), kPass},
        {"interval 60", from(fixed_config, [](C& c) { c.interval_seconds = 60; }), kPass},
        {"interval 9", from(fixed_config, [](C& c) { c.interval_seconds = 9; }), kInterval},
        {"interval 61", from(fixed_config, [](C& c) { c.interval_seconds = 61; }), kInterval},
        {"kov interval 1", from(kov_config, [](C& c) { c.interval_seconds = 1; }), kPass},
        {"kov interval 10", from(kov_config, [](C& c) { c.interval_seconds = 10; }), kPass},
        {"kov interval 0", from(kov_config, [](C& c) { c.interval_seconds = 0; }), kKovInterval},
        {"kov interval 11", from(kov_config, [](C& c) { c.interval_seconds = 11; }), kKovInterval},
        {"kov interval 20 without plan",
         from(kov_config,
              [](C& c) {
                  c.interval_seconds = 20;
                  c.kov_route.reset();
              }),
         kKovInterval},

        {"speed 0.02", from(fixed_config, [](C& c) { c.speed_meters_per_second = 0.02; }), kPass},
        {"speed 0.2 fixed", from(fixed_config, [](C& c) { c.speed_meters_per_second = 0.2; }),
         kPass},
        {"speed 0.019", from(fixed_config, [](C& c) { c.speed_meters_per_second = 0.019; }),
         kSpeed},
        {"speed 1 fixed", from(fixed_config, [](C& c) { c.speed_meters_per_second = 1; }), kSpeed},
        {"speed 1 precisionTest",
         from(fixed_config,
              [](C& c) {
                  c.mode = SimulationMode::PrecisionTest;
                  c.speed_meters_per_second = 1;
              }),
         kSpeed},
        {"speed NaN", from(fixed_config, [](C& c) { c.speed_meters_per_second = kNaN; }), kSpeed},
        {"speed 0.2 kov", from(kov_config, [](C& c) { c.speed_meters_per_second = 0.2; }), kPass},
        {"speed 1 kov", from(kov_config, [](C& c) { c.speed_meters_per_second = 1; }), kPass},
        {"speed 60 kov", from(kov_config, [](C& c) { c.speed_meters_per_second = 60; }), kPass},
        {"speed 0.19 kov", from(kov_config, [](C& c) { c.speed_meters_per_second = 0.19; }),
         kKovSpeed},
        {"speed 60.01 kov", from(kov_config, [](C& c) { c.speed_meters_per_second = 60.01; }),
         kKovSpeed},

        {"seed empty", from(fixed_config, [](C& c) { c.seed = ""; }), kPass},
        {"seed 64 two-byte characters",
         from(fixed_config, [](C& c) { c.seed = utf8_repeat("\u00e9", 64); }), kPass},
        {"seed 65 characters", from(fixed_config, [](C& c) { c.seed = std::string(65, 'a'); }),
         kSeed},
        {"seed in kov", from(kov_config, [](C& c) { c.seed = std::string(65, 'a'); }), kSeed},
    });
}

TEST(SimulationConfigValidate, PlanPresence) {
    expect_cases({
        {"kov without plan", from(kov_config, [](C& c) { c.kov_route.reset(); }), kPlanMissing},
        {"fixed with plan", from(fixed_config, [](C& c) { c.kov_route = plan_with(0, 0); }),
         kPlanUnexpected},
        {"microRoute with plan",
         from(fixed_config,
              [](C& c) {
                  c.mode = SimulationMode::MicroRoute;
                  c.kov_route = kov_config().kov_route;
              }),
         kPlanUnexpected},
        {"base kov", kov_config, kPass},
    });
}

TEST(SimulationConfigValidate, PlanSizeAndSpeeds) {
    expect_cases({
        {"1 stop", from(kov_config, [](C& c) { c.kov_route->stops.resize(1); }), kIncomplete},
        {"25 stops", from(kov_config, [](C& c) { c.kov_route->stops.resize(25); }), kPass},
        {"26 stops", from(kov_config, [](C& c) { c.kov_route->stops.resize(26); }), kIncomplete},
        {"1 point", from(kov_config, [](C& c) { c.kov_route->path.resize(1); }), kIncomplete},
        {"5000 points",
         from(kov_config, [](C& c) { c.kov_route->path.resize(5000, c.kov_route->path.back()); }),
         kPass},
        {"5001 points",
         from(kov_config, [](C& c) { c.kov_route->path.resize(5001, c.kov_route->path.back()); }),
         kIncomplete},
        {"total 0", from(kov_config, [](C& c) { c.kov_route->total_distance_meters = 0; }),
         kIncomplete},
        {"total NaN", from(kov_config, [](C& c) { c.kov_route->total_distance_meters = kNaN; }),
         kIncomplete},

        {"no plan speeds, config 1.4", kov_config, kPass},
        {"min 5 max 2, fixed pace",
         from(kov_config,
              [](C& c) {
                  c.kov_route->min_speed_meters_per_second = 5;
                  c.kov_route->max_speed_meters_per_second = 2;
                  c.kov_route->variable_speed = false;
              }),
         kSpeedRange},
        {"min from config above max",
         from(kov_config,
              [](C& c) {
                  c.speed_meters_per_second = 10;
                  c.kov_route->max_speed_meters_per_second = 2;
              }),
         kSpeedRange},
        {"fixed 61",
         from(kov_config, [](C& c) { c.kov_route->fixed_speed_meters_per_second = 61; }),
         kSpeedRange},
        {"max NaN", from(kov_config, [](C& c) { c.kov_route->max_speed_meters_per_second = kNaN; }),
         kSpeedRange},
        {"min 0.2 max 60",
         from(kov_config,
              [](C& c) {
                  c.kov_route->min_speed_meters_per_second = 0.2;
                  c.kov_route->max_speed_meters_per_second = 60;
              }),
         kPass},
    });
}

TEST(SimulationConfigValidate, RoadSpeeds) {
    expect_cases({
        {"roadLimits driving", road_limits_config, kPass},
        {"roadLimits walking",
         from(road_limits_config, [](C& c) { c.kov_route->profile = TravelProfile::Walking; }),
         kRoadSpeeds},
        {"no speedLimitKnown",
         from(road_limits_config, [](C& c) { c.kov_route->path[1].speed_limit_known.reset(); }),
         kRoadSpeeds},
        {"speedLimitKnown false",
         from(road_limits_config, [](C& c) { c.kov_route->path[1].speed_limit_known = false; }),
         kPass},
        {"road speed 0.19",
         from(road_limits_config,
              [](C& c) { c.kov_route->path[0].road_speed_meters_per_second = 0.19; }),
         kRoadSpeeds},
        {"road speed missing",
         from(road_limits_config,
              [](C& c) { c.kov_route->path[0].road_speed_meters_per_second.reset(); }),
         kRoadSpeeds},
        {"custom ignores road speeds",
         from(kov_config, [](C& c) { c.kov_route->path[0].road_speed_meters_per_second = 0; }),
         kPass},
    });
}

TEST(SimulationConfigValidate, Geometry) {
    expect_cases({
        {"stop at total + 0.01",
         from(kov_config, [](C& c) { c.kov_route->stops[1].route_distance_meters = 1000.01; }),
         kPass},
        {"stop at total + 0.02",
         from(kov_config, [](C& c) { c.kov_route->stops[1].route_distance_meters = 1000.02; }),
         kGeometry},
        {"stop at -0",
         from(kov_config, [](C& c) { c.kov_route->stops[0].route_distance_meters = -0.0; }), kPass},
        {"stop negative",
         from(kov_config, [](C& c) { c.kov_route->stops[0].route_distance_meters = -0.001; }),
         kGeometry},
        {"dwell 86400", from(kov_config, [](C& c) { c.kov_route->stops[0].dwell_seconds = 86400; }),
         kPass},
        {"dwell 86401", from(kov_config, [](C& c) { c.kov_route->stops[0].dwell_seconds = 86401; }),
         kGeometry},
        {"stop latitude 90.01",
         from(kov_config, [](C& c) { c.kov_route->stops[0].latitude = 90.01; }), kGeometry},
        {"stop longitude -180",
         from(kov_config, [](C& c) { c.kov_route->stops[0].longitude = -180; }), kPass},
        {"stop longitude NaN",
         from(kov_config, [](C& c) { c.kov_route->stops[0].longitude = kNaN; }), kGeometry},
        {"point longitude 180.5",
         from(kov_config, [](C& c) { c.kov_route->path[0].longitude = 180.5; }), kGeometry},
        {"point distance above bound",
         from(kov_config, [](C& c) { c.kov_route->path[1].distance_meters = 1000.02; }), kGeometry},
        {"path 0, 10, 10, 20",
         from(kov_config,
              [](C& c) {
                  auto& path = c.kov_route->path;
                  path.resize(4, path[0]);
                  path[1].distance_meters = 10;
                  path[2].distance_meters = 10;
                  path[3].distance_meters = 20;
              }),
         kPass},
        {"path 0, 10, 9.99",
         from(kov_config,
              [](C& c) {
                  auto& path = c.kov_route->path;
                  path.resize(3, path[0]);
                  path[1].distance_meters = 10;
                  path[2].distance_meters = 9.99;
              }),
         kGeometry},
        {"stop distances need not increase",
         from(kov_config,
              [](C& c) {
                  c.kov_route->stops[0].route_distance_meters = 500;
                  c.kov_route->stops[1].route_distance_meters = 100;
              }),
         kPass},
        {"speed range before geometry",
         from(kov_config,
              [](C& c) {
                  c.kov_route->stops[0].latitude = 100;
                  c.kov_route->fixed_speed_meters_per_second = 0;
              }),
         kSpeedRange},
    });
}

TEST(CoordinatesTryNew, BoundsAndFiniteness) {
    struct Case {
        double latitude;
        double longitude;
        std::string expected;
    };
    const Case cases[] = {
        {90, 180, kPass},
        {-90, -180, kPass},
        {0, 0, kPass},
        {90.0001, 0, "Latitude must be between -90 and 90."},
        {-90.0001, 0, "Latitude must be between -90 and 90."},
        {0, 180.0001, "Longitude must be between -180 and 180."},
        {0, kNaN, "Latitude and longitude must be finite numbers."},
        {kInf, 0, "Latitude and longitude must be finite numbers."},
        {91, kNaN, "Latitude and longitude must be finite numbers."},
        {91, 181, "Latitude must be between -90 and 90."},
    };
    for (const Case& c : cases) {
        auto coordinates = Coordinates::try_new(c.latitude, c.longitude);
        if (c.expected.empty()) {
            ASSERT_TRUE(coordinates.ok()) << c.latitude << "," << c.longitude;
            EXPECT_EQ(coordinates.value(), (Coordinates{c.latitude, c.longitude}));
            continue;
        }
        ASSERT_FALSE(coordinates.ok()) << c.latitude << "," << c.longitude;
        EXPECT_EQ(coordinates.error().message, c.expected);
        EXPECT_EQ(coordinates.error().code, BridgeErrorCode::InvalidInput);
        EXPECT_FALSE(coordinates.error().details);
    }
}

}  // namespace
}  // namespace quorvane

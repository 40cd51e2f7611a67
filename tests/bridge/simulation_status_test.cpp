#include "bridge/simulation_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using nlohmann::json;

json route_of(std::size_t points, double distance = 0.5) {
    json route = json::array();
    for (std::size_t i = 0; i < points; ++i) {
        route.push_back({{"latitude", 59.3}, {"longitude", 18.0}, {"distanceMeters", distance}});
    }
    return route;
}

json status_reply(const char* mode = "fixed", double radius = 2, double distance = 0) {
    return {{"active", true},
            {"center", {{"latitude", 59.3293}, {"longitude", 18.0686}}},
            {"current", {{"latitude", 59.3294}, {"longitude", 18.0687}}},
            {"distance_meters", distance},
            {"error", nullptr},
            {"interval_seconds", 10},
            {"mode", mode},
            {"paused", false},
            {"radius_meters", radius},
            {"route", route_of(1)},
            {"speed_meters_per_second", 1.4},
            {"update_count", 4}};
}

Result<SimulationTelemetry> telemetry_of(const json& reply) {
    auto parsed = WorkerSimulationStatus::parse(reply);
    if (!parsed) {
        return parsed.error();
    }
    return std::move(parsed).value().telemetry();
}

TEST(WorkerSimulationStatus, ReadsTheReplyAsObjectOrArray) {
    auto parsed = WorkerSimulationStatus::parse(status_reply("microRoute"));
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->active);
    EXPECT_EQ(parsed->mode, SimulationMode::MicroRoute);
    EXPECT_FALSE(parsed->error.has_value());

    json without_error = status_reply();
    without_error.erase("error");
    EXPECT_TRUE(WorkerSimulationStatus::parse(without_error).ok());

    const json array = {true, "fixed", {59.3, 18.0},  {59.3, 18.0}, 2, 10, 1.4, false,
                        0.0,  3,       json::array(), nullptr};
    ASSERT_TRUE(WorkerSimulationStatus::parse(array).ok());
    json short_array = array;
    short_array.erase(short_array.size() - 1);
    EXPECT_FALSE(WorkerSimulationStatus::parse(short_array).ok()) << "all twelve values";

    json missing = status_reply();
    missing.erase("update_count");
    auto unreadable = WorkerSimulationStatus::parse(missing);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().code, BridgeErrorCode::InvalidResponse);
    EXPECT_EQ(unreadable.error().message, "The device bridge returned an unexpected response.");
    EXPECT_EQ(unreadable.error().details, "missing field `update_count`");
}

TEST(WorkerSimulationStatus, TelemetryBounds) {
    struct Case {
        const char* name;
        json reply;
        bool passes;
    };
    std::vector<Case> cases = {
        {"distance just inside the radius", status_reply("fixed", 2, 2.0005), true},
        {"distance past the radius", status_reply("fixed", 2, 2.002), false},
        {"a street route goes far", status_reply("kovRoute", 2, 12000), true},
        {"a micro route stays inside", status_reply("microRoute", 2, 12000), false},
        {"radius below 1", status_reply("fixed", 0.5, 0), false},
        {"radius above 5", status_reply("kovRoute", 5.5, 0), false},
        {"radius 1 and 5 pass", status_reply("fixed", 5, 0), true},
        {"negative distance", status_reply("fixed", 2, -0.1), false},
    };
    json route_180 = status_reply();
    route_180["route"] = route_of(180);
    cases.push_back({"180 route points", route_180, true});
    json route_181 = status_reply();
    route_181["route"] = route_of(181);
    cases.push_back({"181 route points", route_181, false});
    json far_point = status_reply();
    far_point["route"] = route_of(1, 2.5);
    cases.push_back({"route point past the radius", far_point, false});
    json negative_point = status_reply();
    negative_point["route"] = route_of(1, -1);
    cases.push_back({"route point distance -1", negative_point, false});
    json odd_latitude = status_reply();
    odd_latitude["route"][0]["latitude"] = 95;
    cases.push_back({"route point latitudes are not range-checked", odd_latitude, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto telemetry = telemetry_of(c.reply);
        EXPECT_EQ(telemetry.ok(), c.passes);
        if (!c.passes && !telemetry.ok()) {
            EXPECT_EQ(telemetry.error().code, BridgeErrorCode::InvalidResponse);
            EXPECT_EQ(telemetry.error().message,
                      "The device bridge returned out-of-bounds simulation telemetry.");
        }
    }
}

TEST(WorkerSimulationStatus, PositionsAreCheckedFirstWithTheirOwnMessage) {
    json reply = status_reply("fixed", 0.1, 99);  // out of bounds as well
    reply["center"]["latitude"] = 91;
    auto telemetry = telemetry_of(reply);
    ASSERT_FALSE(telemetry.ok());
    EXPECT_EQ(telemetry.error().code, BridgeErrorCode::InvalidInput);
    EXPECT_EQ(telemetry.error().message, "Latitude must be between -90 and 90.");
}

TEST(WorkerSimulationStatus, TelemetryCarriesTheValues) {
    auto telemetry = telemetry_of(status_reply("precisionTest", 3, 1.25));
    ASSERT_TRUE(telemetry.ok());
    EXPECT_EQ(telemetry->mode, SimulationMode::PrecisionTest);
    EXPECT_EQ(telemetry->radius_meters, 3);
    EXPECT_EQ(telemetry->distance_meters, 1.25);
    EXPECT_EQ(telemetry->interval_seconds, 10u);
    EXPECT_EQ(telemetry->update_count, 4u);
    EXPECT_EQ(telemetry->current, (Coordinates{59.3294, 18.0687}));
    EXPECT_EQ(telemetry->route.size(), 1u);
}

}  // namespace
}  // namespace quorvane

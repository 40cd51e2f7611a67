#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "domain.hpp"

namespace quorvane {
namespace {

SimulationRequest request_with_label(std::string label) {
    SimulationRequest request;
    request.target = {48.8584, 2.2945, std::move(label)};
    request.config.mode = SimulationMode::KovRoute;
    request.config.radius_meters = 3;
    request.config.interval_seconds = 5;
    request.config.speed_meters_per_second = 1.4;
    request.config.seed = "seed";
    request.config.kov_route = KovRoutePlan{};
    return request;
}

std::string repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

TEST(ActiveSimulationFromRequest, StartsAtTheTarget) {
    using namespace std::chrono;
    const auto started = sys_days{year{2024} / May / 1} + 12h + 999ms;
    ActiveSimulation simulation =
        ActiveSimulation::from_request(request_with_label("Eiffel Tower"), started);
    EXPECT_EQ(simulation.started_at, "2024-05-01T12:00:00Z");
    EXPECT_EQ(simulation.label, "Eiffel Tower");
    EXPECT_EQ(simulation.latitude, 48.8584);
    EXPECT_EQ(simulation.longitude, 2.2945);
    EXPECT_EQ(simulation.center, (Coordinates{48.8584, 2.2945}));
    EXPECT_EQ(simulation.mode, SimulationMode::KovRoute);
    EXPECT_EQ(simulation.radius_meters, 3);
    EXPECT_EQ(simulation.interval_seconds, 5u);
    EXPECT_EQ(simulation.speed_meters_per_second, 1.4);
    EXPECT_FALSE(simulation.paused);
    EXPECT_EQ(simulation.distance_meters, 0);
    EXPECT_EQ(simulation.update_count, 0u);
    ASSERT_EQ(simulation.route.size(), 1u);
    EXPECT_EQ(simulation.route[0], (RoutePoint{48.8584, 2.2945, 0, std::nullopt, std::nullopt}));
}

TEST(ActiveSimulationFromRequest, LabelCutTo180Characters) {
    struct Case {
        std::string label;
        std::string expected;
    };
    const Case cases[] = {
        {std::string(200, 'a'), std::string(180, 'a')},
        {std::string(180, 'a'), std::string(180, 'a')},
        {repeat("\u00e9", 180), repeat("\u00e9", 180)},
        {repeat("\u00e9", 181), repeat("\u00e9", 180)},
        {repeat("\U0001F30D", 200), repeat("\U0001F30D", 180)},
        {"", ""},
    };
    for (const Case& c : cases) {
        ActiveSimulation simulation = ActiveSimulation::from_request(request_with_label(c.label));
        EXPECT_EQ(simulation.label, c.expected);
        EXPECT_EQ(simulation.started_at.size(), 20u);
    }
}

}  // namespace
}  // namespace quorvane

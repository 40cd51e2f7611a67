#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain.hpp"
#include "base/text.hpp"
#include "json_reader.hpp"

namespace quorvane {
namespace {

using nlohmann::json;

json base_request() {
    return json::parse(R"({
        "target": {"latitude": 59.3293, "longitude": 18.0686, "label": "Stockholm"},
        "config": {"mode": "fixed", "radiusMeters": 2, "intervalSeconds": 20,
                   "speedMetersPerSecond": 0.1, "seed": null, "kovRoute": null}
    })");
}

json base_plan() {
    return json::parse(R"({
        "profile": "driving",
        "stops": [
            {"latitude": 59.0, "longitude": 18.0, "dwellSeconds": 0, "routeDistanceMeters": 0,
             "id": "s1", "label": "Start"},
            {"latitude": 59.1, "longitude": 18.1, "dwellSeconds": 30, "routeDistanceMeters": 900}
        ],
        "path": [
            {"latitude": 59.0, "longitude": 18.0, "distanceMeters": 0},
            {"latitude": 59.1, "longitude": 18.1, "distanceMeters": 900,
             "roadSpeedMetersPerSecond": 13.9, "speedLimitKnown": true}
        ],
        "totalDistanceMeters": 900,
        "estimatedTravelSeconds": 120,
        "calculatedAt": "2024-05-01T12:00:00Z"
    })");
}

json kov_request() {
    json request = base_request();
    request["config"]["mode"] = "kovRoute";
    request["config"]["kovRoute"] = base_plan();
    return request;
}

// A change to a request: set the value at `pointer`, or remove it when `value` is absent.
struct Edit {
    std::string pointer;
    std::optional<json> value;
};

json edited(json request, const std::vector<Edit>& edits) {
    for (const Edit& edit : edits) {
        json::json_pointer pointer(edit.pointer);
        if (edit.value) {
            request[pointer] = *edit.value;
        } else {
            request[pointer.parent_pointer()].erase(pointer.back());
        }
    }
    return request;
}

std::string read_failure(const json& value) {
    auto result = read_simulation_request(value);
    return result ? std::string("(read)") : result.error().message;
}

TEST(SimulationRequestReader, ReadsTheInterfaceForm) {
    auto request = read_simulation_request(kov_request());
    ASSERT_TRUE(request.ok()) << request.error().message;
    EXPECT_EQ(request->target.label, "Stockholm");
    EXPECT_EQ(request->config.mode, SimulationMode::KovRoute);
    EXPECT_EQ(request->config.interval_seconds, 20u);
    EXPECT_FALSE(request->config.seed.has_value());
    ASSERT_TRUE(request->config.kov_route.has_value());
    const KovRoutePlan& plan = *request->config.kov_route;
    EXPECT_EQ(plan.profile, TravelProfile::Driving);
    // Defaults of the keys the plan left out.
    EXPECT_EQ(plan.speed_source, RouteSpeedSource::Custom);
    EXPECT_FALSE(plan.variable_speed);
    EXPECT_FALSE(plan.traffic_stops);
    EXPECT_FALSE(plan.fixed_speed_meters_per_second.has_value());
    ASSERT_EQ(plan.stops.size(), 2u);
    EXPECT_EQ(plan.stops[1].dwell_seconds, 30u);
    ASSERT_EQ(plan.path.size(), 2u);
    EXPECT_FALSE(plan.path[0].road_speed_meters_per_second.has_value());
    EXPECT_EQ(plan.path[1].road_speed_meters_per_second, 13.9);
    EXPECT_EQ(plan.path[1].speed_limit_known, true);
    EXPECT_EQ(plan.total_distance_meters, 900);
}

TEST(SimulationRequestReader, OptionalAndDefaultedFields) {
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::optional<std::string> seed;
        bool has_plan;
    };
    const Case cases[] = {
        {"seed null", {}, std::nullopt, false},
        {"seed missing", {{"/config/seed", std::nullopt}}, std::nullopt, false},
        {"seed empty", {{"/config/seed", ""}}, "", false},
        {"seed text", {{"/config/seed", "abc"}}, "abc", false},
        {"plan missing", {{"/config/kovRoute", std::nullopt}}, std::nullopt, false},
        {"mode as single-key object",
         {{"/config/mode", json{{"fixed", nullptr}}}},
         std::nullopt,
         false},
        {"unknown keys everywhere",
         {{"/extra", 1}, {"/target/elevation", 3}, {"/config/unknown", json::array()}},
         std::nullopt,
         false},
        {"largest unsigned interval",
         {{"/config/intervalSeconds", 18446744073709551615ull}},
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        auto request = read_simulation_request(edited(base_request(), c.edits));
        ASSERT_TRUE(request.ok()) << c.name << ": " << request.error().message;
        EXPECT_EQ(request->config.seed, c.seed) << c.name;
        EXPECT_EQ(request->config.kov_route.has_value(), c.has_plan) << c.name;
        EXPECT_EQ(request->config.mode, SimulationMode::Fixed) << c.name;
    }
}

TEST(SimulationRequestReader, Failures) {
    struct Case {
        const char* name;
        json request;
        std::string message;
    };
    const std::string modes = "`fixed`, `precisionTest`, `microRoute`, `kovRoute`";
    const Case cases[] = {
        // Missing fields, first missing in declaration order, after present keys were read.
        {"no target", edited(base_request(), {{"/target", std::nullopt}}),
         "missing field `target`"},
        {"no latitude", edited(base_request(), {{"/target/latitude", std::nullopt}}),
         "missing field `latitude`"},
        {"no label", edited(base_request(), {{"/target/label", std::nullopt}}),
         "missing field `label`"},
        {"several missing, mode first",
         edited(base_request(), {{"/config/mode", std::nullopt},
                                 {"/config/radiusMeters", std::nullopt},
                                 {"/config/speedMetersPerSecond", std::nullopt}}),
         "missing field `mode`"},
        {"present bad key wins over a missing one",
         edited(base_request(), {{"/config/mode", std::nullopt}, {"/config/seed", 5}}),
         "invalid type: integer `5`, expected a string"},
        {"empty plan", edited(kov_request(), {{"/config/kovRoute", json::object()}}),
         "missing field `profile`"},
        {"plan without path", edited(kov_request(), {{"/config/kovRoute/path", std::nullopt}}),
         "missing field `path`"},
        {"stop without dwell",
         edited(kov_request(), {{"/config/kovRoute/stops/1/dwellSeconds", std::nullopt}}),
         "missing field `dwellSeconds`"},

        // Null only where a field is optional.
        {"label null", edited(base_request(), {{"/target/label", nullptr}}),
         "invalid type: null, expected a string"},
        {"latitude null", edited(base_request(), {{"/target/latitude", nullptr}}),
         "invalid type: null, expected f64"},
        {"variableSpeed null", edited(kov_request(), {{"/config/kovRoute/variableSpeed", nullptr}}),
         "invalid type: null, expected a boolean"},
        {"speedSource null", edited(kov_request(), {{"/config/kovRoute/speedSource", nullptr}}),
         "invalid type: null, expected string or map"},
        {"config null", edited(base_request(), {{"/config", nullptr}}),
         "invalid type: null, expected struct SimulationConfig"},
        {"request null", json(nullptr), "invalid type: null, expected struct SimulationRequest"},

        // Unsigned fields.
        {"interval 20.0", edited(base_request(), {{"/config/intervalSeconds", 20.0}}),
         "invalid type: floating point `20.0`, expected u64"},
        {"interval 2e1", edited(base_request(), {{"/config/intervalSeconds", json::parse("2e1")}}),
         "invalid type: floating point `20.0`, expected u64"},
        {"interval -1", edited(base_request(), {{"/config/intervalSeconds", -1}}),
         "invalid value: integer `-1`, expected u64"},
        {"interval 2^64",
         edited(base_request(), {{"/config/intervalSeconds", json::parse("18446744073709551616")}}),
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"interval text", edited(base_request(), {{"/config/intervalSeconds", "20"}}),
         "invalid type: string \"20\", expected u64"},
        {"dwell 20.0", edited(kov_request(), {{"/config/kovRoute/stops/0/dwellSeconds", 20.0}}),
         "invalid type: floating point `20.0`, expected u64"},
        {"dwell -1", edited(kov_request(), {{"/config/kovRoute/stops/0/dwellSeconds", -1}}),
         "invalid value: integer `-1`, expected u64"},

        // Other wrong types.
        {"latitude text", edited(base_request(), {{"/target/latitude", "59"}}),
         "invalid type: string \"59\", expected f64"},
        {"label boolean", edited(base_request(), {{"/target/label", true}}),
         "invalid type: boolean `true`, expected a string"},
        {"stops not a list", edited(kov_request(), {{"/config/kovRoute/stops", "x"}}),
         "invalid type: string \"x\", expected a sequence"},
        {"stop not a record", edited(kov_request(), {{"/config/kovRoute/stops/0", 3}}),
         "invalid type: integer `3`, expected struct KovRouteStop"},
        {"path point not a record", edited(kov_request(), {{"/config/kovRoute/path/1", false}}),
         "invalid type: boolean `false`, expected struct RoutePoint"},
        {"plan not a record", edited(kov_request(), {{"/config/kovRoute", "plan"}}),
         "invalid type: string \"plan\", expected struct KovRoutePlan"},
        {"target not a record", edited(base_request(), {{"/target", 1.5}}),
         "invalid type: floating point `1.5`, expected struct LocationTarget"},
        {"speedLimitKnown text",
         edited(kov_request(), {{"/config/kovRoute/path/1/speedLimitKnown", "yes"}}),
         "invalid type: string \"yes\", expected a boolean"},

        // Enumerations.
        {"mode upper case", edited(base_request(), {{"/config/mode", "FIXED"}}),
         "unknown variant `FIXED`, expected one of " + modes},
        {"mode capitalised", edited(base_request(), {{"/config/mode", "Fixed"}}),
         "unknown variant `Fixed`, expected one of " + modes},
        {"mode number", edited(base_request(), {{"/config/mode", 0}}),
         "invalid type: integer `0`, expected string or map"},
        {"mode object with a payload",
         edited(base_request(), {{"/config/mode", json{{"fixed", 1}}}}),
         "invalid type: integer `1`, expected unit variant"},
        {"mode object with two keys",
         edited(base_request(),
                {{"/config/mode", json{{"fixed", nullptr}, {"kovRoute", nullptr}}}}),
         "invalid value: map, expected map with a single key"},
        {"mode object with an unknown key",
         edited(base_request(), {{"/config/mode", json{{"walk", nullptr}}}}),
         "unknown variant `walk`, expected one of " + modes},
        {"profile", edited(kov_request(), {{"/config/kovRoute/profile", "flying"}}),
         "unknown variant `flying`, expected one of `walking`, `cycling`, `driving`"},
        {"speed source", edited(kov_request(), {{"/config/kovRoute/speedSource", "posted"}}),
         "unknown variant `posted`, expected `custom` or `roadLimits`"},

        // Array forms.
        {"config empty array", edited(base_request(), {{"/config", json::array()}}),
         "invalid length 0, expected struct SimulationConfig with 6 elements"},
        {"config array without seed",
         edited(base_request(), {{"/config", json::array({"fixed", 2, 20, 0.1})}}),
         "invalid length 4, expected struct SimulationConfig with 6 elements"},
        {"config array too long",
         edited(base_request(),
                {{"/config", json::array({"fixed", 2, 20, 0.1, nullptr, nullptr, 1})}}),
         "invalid length 7, expected fewer elements in array"},
        {"bad element before the length check",
         edited(base_request(),
                {{"/config", json::array({"FIX", 2, 20, 0.1, nullptr, nullptr, 1})}}),
         "unknown variant `FIX`, expected one of " + modes},
        {"plan array too short",
         edited(kov_request(), {{"/config/kovRoute", json::array({"walking"})}}),
         "invalid length 1, expected struct KovRoutePlan with 10 elements"},
        {"route point array of two",
         edited(kov_request(), {{"/config/kovRoute/path/0", json::array({59.0, 18.0})}}),
         "invalid length 2, expected struct RoutePoint with 5 elements"},
        {"route point array of six",
         edited(kov_request(),
                {{"/config/kovRoute/path/0", json::array({59.0, 18.0, 0, 1.0, true, 0})}}),
         "invalid length 6, expected fewer elements in array"},
        {"request array of one", json::array({base_request()["target"]}),
         "invalid length 1, expected struct SimulationRequest with 2 elements"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_failure(c.request), c.message) << c.name;
    }
}

TEST(SimulationRequestReader, ArrayForms) {
    // Whole request as arrays; the config's seed is given as null, the plan left off.
    json request = json::array({json::array({59.3293, 18.0686, "Stockholm"}),
                                json::array({"microRoute", 2, 20, 0.1, nullptr})});
    auto read = read_simulation_request(request);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->target.label, "Stockholm");
    EXPECT_EQ(read->config.mode, SimulationMode::MicroRoute);
    EXPECT_FALSE(read->config.seed);
    EXPECT_FALSE(read->config.kov_route);

    // A plan array of all ten fields, with optional speeds null; route points of three fields.
    json plan =
        json::array({"walking", "custom", nullptr, 1.0, nullptr, true, false,
                     json::array({json::array({1, 2, 0, 0}), json::array({1, 2, 5, 10})}),
                     json::array({json::array({1, 2, 0}), json::array({1, 2, 10, 3.0})}), 10});
    auto read_plan = read_kov_route_plan(plan);
    ASSERT_TRUE(read_plan.ok()) << read_plan.error().message;
    EXPECT_EQ(read_plan->min_speed_meters_per_second, 1.0);
    EXPECT_FALSE(read_plan->fixed_speed_meters_per_second);
    EXPECT_TRUE(read_plan->variable_speed);
    EXPECT_EQ(read_plan->stops[1].dwell_seconds, 5u);
    EXPECT_EQ(read_plan->path[1].road_speed_meters_per_second, 3.0);
    EXPECT_FALSE(read_plan->path[1].speed_limit_known);
}

TEST(TimeoutProfileReader, ExactValues) {
    EXPECT_EQ(read_timeout_profile(json("standard")).value(), TimeoutProfile::Standard);
    EXPECT_EQ(read_timeout_profile(json("patient")).value(), TimeoutProfile::Patient);
    EXPECT_EQ(read_timeout_profile(json{{"patient", nullptr}}).value(), TimeoutProfile::Patient);
    struct Case {
        json value;
        std::string message;
    };
    const Case cases[] = {
        {json("Standard"), "unknown variant `Standard`, expected `standard` or `patient`"},
        {json(""), "unknown variant ``, expected `standard` or `patient`"},
        {json(nullptr), "invalid type: null, expected string or map"},
        {json::array({"standard"}), "invalid type: sequence, expected string or map"},
    };
    for (const Case& c : cases) {
        auto read = read_timeout_profile(c.value);
        ASSERT_FALSE(read.ok()) << c.value;
        EXPECT_EQ(read.error().message, c.message);
    }
}

TEST(WorkerBuildingBlocks, CoordinatesRoutePointsAndMode) {
    auto center = read_coordinates(json::parse(R"({"longitude": 18.5, "latitude": 95})"));
    ASSERT_TRUE(center.ok());
    EXPECT_EQ(center->latitude, 95);  // reading does not check ranges
    EXPECT_EQ(read_coordinates(json::array({1, 2})).value(), (Coordinates{1, 2}));
    EXPECT_EQ(read_coordinates(json::parse(R"({"latitude": 1})")).error().message,
              "missing field `longitude`");
    EXPECT_EQ(read_coordinates(json("x")).error().message,
              "invalid type: string \"x\", expected struct Coordinates");

    auto route = read_route_points(json::parse(
        R"([{"latitude":1,"longitude":2,"distanceMeters":0,"roadSpeedMetersPerSecond":null},
            {"latitude":1,"longitude":2,"distanceMeters":3,"speedLimitKnown":false}])"));
    ASSERT_TRUE(route.ok()) << route.error().message;
    EXPECT_FALSE(route.value()[0].road_speed_meters_per_second);
    EXPECT_EQ(route.value()[1].speed_limit_known, false);
    EXPECT_EQ(read_route_points(json::object()).error().message,
              "invalid type: map, expected a sequence");

    EXPECT_EQ(read_simulation_mode(json("precisionTest")).value(), SimulationMode::PrecisionTest);
}

TEST(IpcArgument, ABadTextIsQuotedByAShortPrefix) {
    const std::string huge(10'000'000, 'a');
    std::string letters;
    for (int i = 0; i < 65; ++i) {
        letters += "\xC3\xA9";  // é
    }
    struct Case {
        const char* name;
        json args;
        const char* key;
        std::string expected;
    };
    const std::string ellipsis = "\xE2\x80\xA6";
    json huge_mode = base_request();
    huge_mode["config"]["mode"] = huge;
    json huge_latitude = base_request();
    huge_latitude["target"]["latitude"] = huge;
    json cut_letters = base_request();
    cut_letters["target"]["latitude"] = letters;
    json whole = base_request();
    whole["target"]["latitude"] = std::string(64, 'b');
    const std::vector<Case> cases = {
        {"unknown variant", {{"profile", huge}}, "profile",
         "invalid args `profile` for command `c`: unknown variant `" + std::string(64, 'a') +
             ellipsis + "`, expected `standard` or `patient`"},
        {"unknown mode inside the request", {{"request", huge_mode}}, "request",
         "invalid args `request` for command `c`: unknown variant `" + std::string(64, 'a') +
             ellipsis + "`, expected one of `fixed`, `precisionTest`, `microRoute`, `kovRoute`"},
        {"wrong type", {{"request", huge_latitude}}, "request",
         "invalid args `request` for command `c`: invalid type: string \"" + std::string(64, 'a') +
             ellipsis + "\", expected f64"},
        {"cut between letters, never inside one", {{"request", cut_letters}}, "request",
         "invalid args `request` for command `c`: invalid type: string \"" +
             letters.substr(0, 128) + ellipsis + "\", expected f64"},
        {"64 letters are quoted whole", {{"request", whole}}, "request",
         "invalid args `request` for command `c`: invalid type: string \"" + std::string(64, 'b') +
             "\", expected f64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message =
            std::string(c.key) == "profile"
                ? read_ipc_argument(c.args, "c", c.key, read_timeout_profile).error().message
                : read_ipc_argument(c.args, "c", c.key, read_simulation_request).error().message;
        EXPECT_EQ(message, c.expected);
    }
}

TEST(IpcArgument, InvalidArgumentTexts) {
    const json args = {{"request", edited(base_request(), {{"/target", std::nullopt}})},
                       {"profile", "slow"}};
    auto request = read_ipc_argument(args, "start_simulation", "request", read_simulation_request);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().message,
              "invalid args `request` for command `start_simulation`: missing field `target`");

    auto profile = read_ipc_argument(args, "configure_timeouts", "profile", read_timeout_profile);
    ASSERT_FALSE(profile.ok());
    EXPECT_EQ(profile.error().message,
              "invalid args `profile` for command `configure_timeouts`: unknown variant `slow`, "
              "expected `standard` or `patient`");

    auto missing =
        read_ipc_argument(json::object(), "start_simulation", "request", read_simulation_request);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "invalid args `request` for command `start_simulation`: command start_simulation "
              "missing required key request");

    auto null_value = read_ipc_argument(json{{"profile", nullptr}}, "configure_timeouts", "profile",
                                        read_timeout_profile);
    EXPECT_EQ(null_value.error().message,
              "invalid args `profile` for command `configure_timeouts`: invalid type: null, "
              "expected string or map");

    auto good = read_ipc_argument(json{{"profile", "patient"}, {"onEvent", 3}},
                                  "configure_timeouts", "profile", read_timeout_profile);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), TimeoutProfile::Patient);
}

TEST(RecordReader, WorkerRecordsNeedEveryArrayPosition) {
    // A worker-style record: every position present, none more, null allowed where optional.
    struct Record {
        std::optional<std::string> name;
        std::string version;
    } record;
    const std::array fields = {
        json_read::optional("name", record.name, json_read::read_string),
        json_read::required("product_version", record.version, json_read::read_string),
    };
    EXPECT_FALSE(json_read::read_record(json::array({nullptr, "17.0"}), "InspectResult", fields,
                                        json_read::ArrayForm::AllFields));
    EXPECT_EQ(record.version, "17.0");
    EXPECT_EQ(json_read::read_record(json::array({nullptr}), "InspectResult", fields,
                                     json_read::ArrayForm::AllFields)
                  ->message,
              "invalid length 1, expected struct InspectResult with 2 elements");
    EXPECT_EQ(json_read::read_record(json::object(), "InspectResult", fields)->message,
              "missing field `product_version`");
}

// Names from outside (a feed's version, an archive entry) appear quoted in fault texts; nothing in
// them may end the quotes or the line.
TEST(InQuotes, EscapesWhatWouldBreakTheMessage) {
    for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
             {"", R"("")"},
             {"app/bin", R"("app/bin")"},
             {"a\"b", R"("a\"b")"},
             {"back\\slash", R"("back\\slash")"},
             {"two\nlines\r\t", R"("two\nlines\r\t")"},
             {"\x1b[31mred\x7f", R"("\u{1b}[31mred\u{7f}")"},
             {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
         }) {
        EXPECT_EQ(in_quotes(text), shown) << text;
    }
}

}  // namespace
}  // namespace quorvane

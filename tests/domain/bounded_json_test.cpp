// The one JSON reader of everything the backend reads: bounded in depth while it parses, so that a
// value nested a million deep is refused before it is built, and the process lives.
#include "base/bounded_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// `depth` objects, each the only member of the one around it.
std::string objects(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6);
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    text.append(depth, '}');
    return text;
}

TEST(BoundedJson, RefusesValuesNestedDeeperThanTheBoundWhileReading) {
    const std::string too_deep = "the value is nested more than 256 levels deep";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> error;  // nothing: read
    };
    const std::vector<Case> cases = {
        {"arrays at the bound", arrays(kMaxJsonDepth), std::nullopt},
        {"objects at the bound", objects(kMaxJsonDepth), std::nullopt},
        {"arrays one over", arrays(kMaxJsonDepth + 1), too_deep},
        {"objects one over", objects(kMaxJsonDepth + 1), too_deep},
        {"arrays a million deep", arrays(1'000'000), too_deep},
        {"objects half a million deep", objects(500'000), too_deep},
        {"never closed", std::string(1'000'000, '['), too_deep},
        {"deep inside a shallow record", R"({"id":"x","ok":true,"result":)" + arrays(200'000) + "}",
         too_deep},
        {"brackets inside a text are no nesting", "\"" + std::string(100'000, '[') + "\"",
         std::nullopt},
        {"white space around the value", " \t[1]\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_json<json>(c.text);
        const auto ordered = read_json<ordered_json>(c.text);
        EXPECT_EQ(read.ok(), !c.error) << c.name;
        EXPECT_EQ(ordered.ok(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(read ? "" : read.error(), *c.error) << c.name;
            EXPECT_EQ(ordered ? "" : ordered.error(), *c.error) << c.name;
        } else if (read) {
            EXPECT_EQ(*read, json::parse(c.text)) << c.name;
        }
    }
    EXPECT_EQ(read_json<json>(arrays(3), 2).error(), "the value is nested more than 2 levels deep");
}

// Text that is not one JSON value is refused with the library's own description, without the
// library's tag before it.
TEST(BoundedJson, OtherFaultsCarryTheReadersText) {
    for (const std::string text : {"", "not json", "{} {}", "[1,", "\"\xff\""}) {
        const auto read = read_json<json>(text);
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_TRUE(read.error().starts_with("parse error at line 1, column ")) << read.error();
    }
    const auto ordered = read_json<ordered_json>(R"({"b":1,"a":[true,null,2.5,"x"]})");
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":[true,null,2.5,"x"]})");  // in the order written
}

// The reader builds every kind of value where the parser puts it, as the library's own parse does:
// the same values, of the same number kinds, members in the order written, the last of a key
// written twice.
TEST(BoundedJson, BuildsWhatTheLibrarysParseBuilds) {
    const std::vector<std::string> texts = {
        "null",
        "false",
        "-0",
        "18446744073709551615",
        "-9223372036854775808",
        "1.0",
        "-2.5e-300",
        R"("\u00e9\ud83d\ude00\n")",
        "[]",
        "{}",
        R"([1,-1,1.5,"a",true,false,null,[],{},[[]],{"a":{}}])",
        R"({"z":1,"a":[{"y":[2,{"x":null}]},3],"m":{"q":"r","b":[]}})",
        R"({"a":1,"b":{"c":2},"a":[3],"b":4})",
        arrays(kMaxJsonDepth - 1),
        R"([{"a":[{"a":[{"a":[]}]}]},{"b":0},[1,[2,[3]]]])",
    };
    // Each leaf with its kind: `==` takes 1, 1u and 1.0 for one value.
    const auto leaves = [](const auto& value) {
        std::vector<std::pair<std::string, nlohmann::json::value_t>> out;
        const auto flat = value.flatten();
        for (const auto& [path, leaf] : flat.items())
            out.emplace_back(path, leaf.type());
        return out;
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const auto read = read_json<json>(text);
        const auto ordered = read_json<ordered_json>(text);
        ASSERT_TRUE(read.ok() && ordered.ok());
        const auto expected = json::parse(text);
        const auto expected_ordered = ordered_json::parse(text);
        EXPECT_EQ(read->dump(), expected.dump());
        EXPECT_EQ(ordered->dump(), expected_ordered.dump());
        EXPECT_EQ(leaves(*read), leaves(expected));
        EXPECT_EQ(leaves(*ordered), leaves(expected_ordered));
    }
}

}  // namespace
}  // namespace quorvane

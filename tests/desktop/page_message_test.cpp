#include "desktop/page_message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/generated/page_bridge_text.hpp"

namespace quorvane::desktop {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const std::string kLineSeparator = "\u2028";
const std::string kParagraphSeparator = "\u2029";

// A message and how read_page_call answers it: with the error, or (nullopt) as a call.
struct CallCase {
    const char* name;
    std::string text;
    std::optional<std::string> error;
};

void expect_calls(const std::vector<CallCase>& cases, const std::string& command) {
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = read_page_call(c.text, "t");
        if (c.error) {
            ASSERT_FALSE(call.ok());
            EXPECT_EQ(call.error().message, *c.error);
        } else {
            ASSERT_TRUE(call.ok()) << call.error().message;
            EXPECT_EQ(call.value().command, command);
            EXPECT_TRUE(call.value().args.is_object());
        }
    }
}

TEST(PageMessages, ATextThatIsNotUnicodeGetsAnArgumentError) {
    const std::string lone = "a text holds a lone UTF-16 surrogate, which is not valid Unicode";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> bad_text;  // nullopt: the message is refused as unreadable
    };
    const std::string head = R"({"token":"t","command":"start_simulation",)";
    const std::vector<Case> cases = {
        {"lone high surrogate", head + R"("args":{"request":{"label":"a\ud800b"}},"channels":[]})",
         "invalid args `request` for command `start_simulation`: " + lone},
        {"lone low surrogate deep inside",
         head + R"("args":{"a":1,"route":[{"x":["\udc00"]}]},"channels":[]})",
         "invalid args `route` for command `start_simulation`: " + lone},
        {"high surrogate followed by another", head + R"("args":{"k":"\ud800\ud800"}})",
         "invalid args `k` for command `start_simulation`: " + lone},
        {"in an argument's name", head + R"("args":{"\ud800":1}})",
         "invalid args for command `start_simulation`: " + lone},
        {"bytes that are not UTF-8", head + "\"args\":{\"k\":\"\xC3(\"}}",
         "invalid args `k` for command `start_simulation`: a text holds bytes that are not valid "
         "UTF-8"},
        {"before the command", R"({"token":"t","args":{"k":"\ud800"},"command":"c"})",
         std::nullopt},
        {"another syntax error", head + R"("args":{"k":"x",}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PageMessage page = parse_page_message(c.text);
        EXPECT_EQ(page.bad_text, c.bad_text);
        if (c.bad_text) {
            EXPECT_EQ(page.message, (json{{"token", "t"}, {"command", "start_simulation"}}));
        } else {
            EXPECT_TRUE(page.message.is_discarded());
        }
    }
    const PageMessage paired = parse_page_message(head + R"("args":{"k":"\ud83d\ude00"}})");
    EXPECT_FALSE(paired.bad_text);
    EXPECT_EQ(paired.message["args"]["k"], "\xF0\x9F\x98\x80");
}

// A command name that is not valid Unicode names no command: it is answered as a name not found,
// with U+FFFD where it cannot be read, and only to the bridge's own calls.
TEST(PageMessages, ACommandNameThatIsNotUnicodeIsNotFound) {
    const std::string long_name(100, 'n');
    expect_calls(
        {
            {"a lone high surrogate", R"({"token":"t","command":"c\ud800","args":{}})",
             "Command c\uFFFD not found"},
            {"a lone low surrogate first", R"({"token":"t","command":"\udc00abc"})",
             "Command \uFFFDabc not found"},
            {"escapes and a pair around it",
             R"({"token":"t","command":"a\"b\\\ud800\u00e9\ud83d\ude00\/\t","args":{}})",
             "Command a\"b\\\uFFFD\u00e9\U0001F600/\t not found"},
            {"an escaped quote where the reading stopped",
             R"({"token":"t","command":"x\ud800\"y"})", "Command x\uFFFD\"y not found"},
            {"a high surrogate before another", R"({"token":"t","command":"\ud800\ud800z"})",
             "Command \uFFFD\uFFFDz not found"},
            {"bytes that are not UTF-8", "{\"token\":\"t\",\"command\":\"c\xC3(\"}",
             "Command c\uFFFD( not found"},
            {"a name that never ends", R"({"token":"t","command":"ab\ud800)",
             "Command ab\uFFFD not found"},
            {"a long name, cut", R"({"token":"t","command":")" + long_name + R"(\ud800"})",
             "Command " + long_name.substr(0, 64) + "\u2026 not found"},
            {"the wrong token", R"({"token":"u","command":"c\ud800"})",
             std::string(kPageMayNotCall)},
            {"before the token", R"({"command":"c\ud800","token":"t"})",
             std::string(kPageMayNotCall)},
        },
        "");
}

TEST(PageMessages, OnlyTheBridgesOwnCallsAreReadAndTheirArgumentsAreAnObject) {
    const std::string refused(kPageMayNotCall);
    expect_calls(
        {
            {"a call", R"({"token":"t","command":"c","args":{"a":1},"channels":[3,1]})",
             std::nullopt},
            {"without arguments or channels", R"({"token":"t","command":"c"})", std::nullopt},
            {"the wrong token", R"({"token":"u","command":"c","args":{}})", refused},
            {"no token", R"({"command":"c","args":{}})", refused},
            {"a token that is a number", R"({"token":7,"command":"c"})", refused},
            {"a token that is null", R"({"token":null,"command":"c"})", refused},
            {"no command", R"({"token":"t","args":{}})", refused},
            {"a command that is not a text", R"({"token":"t","command":["c"]})", refused},
            {"an array", R"([{"token":"t","command":"c"}])", refused},
            {"not JSON", "token=t&command=c", refused},
            {"nothing", "", refused},
            // A text that is not Unicode is reported only to the bridge's own calls.
            {"a lone surrogate, the wrong token",
             R"({"token":"u","command":"c","args":{"k":"\ud800"}})", refused},
            {"a lone surrogate", R"({"token":"t","command":"c","args":{"k":"\ud800"}})",
             "invalid args `k` for command `c`: a text holds a lone UTF-16 surrogate, which is not "
             "valid Unicode"},
            {"arguments in an array", R"({"token":"t","command":"c","args":[1]})",
             "invalid args for command `c`: the arguments must be a JSON object"},
            {"null arguments", R"({"token":"t","command":"c","args":null})",
             "invalid args for command `c`: the arguments must be a JSON object"},
            {"a long command name, cut",
             R"({"token":"t","command":")" + std::string(1 << 20, 'c') + R"(","args":7})",
             "invalid args for command `" + std::string(64, 'c') +
                 "\u2026`: the arguments must be a JSON object"},
        },
        "c");
    auto call = read_page_call(
        R"({"token":"t","command":"c","args":{"a":1},"channels":[3,1],"call":9})", "t");
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call.value().args, (json{{"a", 1}}));
    EXPECT_EQ(call.value().channels, (std::vector<std::uint32_t>{3, 1}));
    EXPECT_EQ(call.value().number, 9u) << "its answer goes in a batch, under this number";
    // A call without a usable number is answered through the message's reply.
    for (const char* number : {"", R"(,"call":-1)", R"(,"call":"9")", R"(,"call":1.5)"}) {
        SCOPED_TRACE(number);
        auto plain =
            read_page_call(std::string(R"({"token":"t","command":"c")") + number + "}", "t");
        ASSERT_TRUE(plain.ok());
        EXPECT_FALSE(plain.value().number);
    }
    // The answer item carries the answer as the page reads a reply, keys in the order written.
    IpcAnswer answer{true, R"({"phase":"ready","device":null})", ""};
    EXPECT_EQ(script_json(ordered_json::array({answer_item(9, answer_text(answer))})),
              R"([{"r":9,"a":"{\"ok\":true,\"value\":{\"phase\":\"ready\",\"device\":null}}"}])");
}

// Nesting is bounded while the message is read, so that no later step (copying, writing or
// reading the arguments, all recursive) runs out of stack on a message nested a million deep.
TEST(PageMessages, ArgumentsNestedTooDeepGetAnArgumentError) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const std::string head = R"({"token":"t","command":"echo",)";
    const std::string too_deep =
        "the value is nested more than " + std::to_string(kMaxArgumentDepth) + " levels deep";
    expect_calls(
        {
            {"at the limit", head + R"("args":{"a":)" + nested(kMaxArgumentDepth) + "}}",
             std::nullopt},
            {"an object at the limit",
             head + R"("args":{"a":)" + std::string(kMaxArgumentDepth - 1, '[') + "{}" +
                 std::string(kMaxArgumentDepth - 1, ']') + "}}",
             std::nullopt},
            {"one over", head + R"("args":{"a":1,"b":)" + nested(kMaxArgumentDepth + 1) + "}}",
             "invalid args `b` for command `echo`: " + too_deep},
            {"a million deep", head + R"("args":{"a":)" + nested(1'000'000) + "}}",
             "invalid args `a` for command `echo`: " + too_deep},
            {"a million deep and never closed",
             head + R"("args":{"a":)" + std::string(1'000'000, '['),
             "invalid args `a` for command `echo`: " + too_deep},
            {"brackets inside a text",
             head + R"("args":{"a":")" + std::string(100'000, '[') + R"(\"]"}})", std::nullopt},
            {"outside the arguments",
             head + R"("args":{},"channels":)" + nested(kMaxArgumentDepth + 2) + "}",
             "invalid args for command `echo`: " + too_deep},
            // Not known to be the bridge's own call before the depth is exceeded.
            {"before the token", R"({"x":)" + nested(1'000'000) + R"(,"token":"t","command":"c"})",
             std::string(kPageMayNotCall)},
        },
        "echo");
    auto text = read_page_call(head + R"("args":{"a":"[[{\"]"}})", "t");
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(text.value().args, (json{{"a", "[[{\"]"}}));
}

TEST(PageMessages, OnlyUnsignedNumbersNameChannels) {
    auto call = read_page_call(
        R"({"token":"t","command":"c","channels":[1,-2,"3",4.5,null,{"id":6},7]})", "t");
    ASSERT_TRUE(call.ok()) << call.error().message;
    EXPECT_EQ(call.value().channels, (std::vector<std::uint32_t>{1, 7}));
}

// What goes back into the page: the answer to a call, read by the page bridge as JSON.
TEST(PageMessages, AnAnswerIsJsonTheBridgeReads) {
    struct Case {
        const char* name;
        std::optional<IpcAnswer> answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"abandoned", std::nullopt, R"({"abandoned":true})"},
        {"a value, as written", IpcAnswer{true, R"({"phase":"ready","device":null})", {}},
         R"({"ok":true,"value":{"phase":"ready","device":null}})"},
        {"an error", IpcAnswer{false, {}, "Command x not found"},
         R"({"error":"Command x not found","ok":false})"},
        {"an error that is not UTF-8", IpcAnswer{false, {}, "bad \xff"},
         "{\"error\":\"bad \xEF\xBF\xBD\",\"ok\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = answer_text(c.answer);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(json::accept(text));
    }
}

// Events and channel messages reach the page as the JSON text of a batch, which one unchanging
// script body parses: a line or paragraph separator in a text must arrive escaped, and the
// record's fields in the order written.
TEST(PageMessages, TheDispatchedBatchEscapesLineSeparatorsAndKeepsTheOrder) {
    ordered_json payload;
    payload["zeta"] = "a" + kLineSeparator + "b";
    payload["alpha" + kParagraphSeparator] = 1;
    payload["raw"] = "\xff";
    ordered_json batch = ordered_json::array();
    batch.push_back(event_item("simulation://status", payload));
    batch.push_back(channel_item(4, ordered_json{{"event", "Progress"}, {"data", 12}}));

    EXPECT_EQ(dispatch_body("__dispatch_k"),
              R"(window.__QUORVANE_SHELL__["__dispatch_k"](JSON.parse(batch));)");
    const std::string argument = script_json(batch);
    EXPECT_EQ(argument.find(kLineSeparator), std::string::npos);
    EXPECT_EQ(argument.find(kParagraphSeparator), std::string::npos);
    EXPECT_EQ(argument,
              R"([{"e":"simulation://status","p":{"zeta":"a\u2028b","alpha\u2029":1,"raw":")"
              "\xEF\xBF\xBD"
              R"("}},{"c":4,"m":{"event":"Progress","data":12}}])");
    // Read back, the escapes are the separators again.
    const ordered_json read = ordered_json::parse(argument);
    EXPECT_EQ(read[0]["p"]["zeta"], "a" + kLineSeparator + "b");
    EXPECT_TRUE(read[0]["p"].contains("alpha" + kParagraphSeparator));
}

TEST(PageMessages, TheBridgeScriptCarriesThisRunsTokenAndDispatcherKey) {
    EXPECT_EQ(page_bridge_script("@TOKEN@|@DISPATCH@|@TOKEN@", "t0", "__dispatch_k"),
              "t0|__dispatch_k|t0");
    // The real bridge has both places, and nothing is left unfilled.
    const std::string bridge = page_bridge_script(generated::kPageBridgeJs, "t0", "__dispatch_k");
    EXPECT_NE(bridge.find("const TOKEN = \"t0\";"), std::string::npos);
    EXPECT_NE(bridge.find("const DISPATCH = \"__dispatch_k\";"), std::string::npos);
    EXPECT_EQ(bridge.find("@TOKEN@"), std::string::npos);
    EXPECT_EQ(bridge.find("@DISPATCH@"), std::string::npos);
}

TEST(PageMessages, ServiceOriginsReachThePageOnlyWhenATestBuildHasThem) {
    EXPECT_EQ(service_origins_script({}), "");
    const std::string script = service_origins_script(
        {{"QUORVANE_TILE_ORIGIN", "http://127.0.0.1:4001"},
         {"QUORVANE_GEOCODING_ORIGIN", "http://127.0.0.1:4000" + kLineSeparator}});
    EXPECT_EQ(script,
              "Object.defineProperty(window, \"__QUORVANE_SERVICE_ORIGINS__\", { value: "
              "Object.freeze({\"QUORVANE_GEOCODING_ORIGIN\":\"http://127.0.0.1:4000\\u2028\","
              "\"QUORVANE_TILE_ORIGIN\":\"http://127.0.0.1:4001\"}) });");
}

TEST(PageMessages, TheDocumentIsMarkedWithHowTheWindowRenders) {
    EXPECT_EQ(rendering_script(Rendering::Software),
              "document.documentElement.setAttribute(\"data-rendering\", \"software\");");
    EXPECT_EQ(rendering_script(Rendering::Accelerated),
              "document.documentElement.setAttribute(\"data-rendering\", \"accelerated\");");
}

}  // namespace
}  // namespace quorvane::desktop

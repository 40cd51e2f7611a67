#include "worker_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_json.hpp"
#include "error_codes.hpp"

namespace quorvane {
namespace {

using nlohmann::json;

const std::string kId = "0f3c9a52-8d1e-4b7a-9c2f-5e6d7a8b9c0d";

std::string line_of(const json& value) {
    return value.dump() + "\n";
}

json progress(const std::string& event = "prepare_checking",
              const std::string& stage = "lockdown_connect") {
    return {
        {"id", kId}, {"kind", "event"}, {"event", event}, {"operation_id", kId}, {"stage", stage}};
}

std::string with_value(json value, const std::string& key, const std::string& text) {
    value[key] = text;
    return line_of(value);
}

TEST(EncodeRequest, WritesTheFourKeysInByteOrderWithSortedParams) {
    auto line = encode_request(kId, "discover", json::object());
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"id\":\"" + kId + "\",\"method\":\"discover\",\"operation_id\":\"" + kId +
                         "\",\"params\":{}}\n");

    json params = {{"udid", "PHONE"}, {"timeout", 35}, {"nested", {{"b", 2.0}, {"a", "x\ny"}}}};
    line = encode_request(kId, "pair", params);
    ASSERT_TRUE(line);
    EXPECT_NE(
        line->find(R"("params":{"nested":{"a":"x\ny","b":2.0},"timeout":35,"udid":"PHONE"}})"),
        std::string::npos)
        << *line;
    EXPECT_EQ(line->find('\n'), line->size() - 1);  // no raw line feed before the end
}

TEST(EncodeRequest, InvalidUtf8FailsWithoutTouchingTheWorker) {
    auto line = encode_request(kId, "inspect", json{{"udid", std::string("\xff\xfe")}});
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().error.code, BridgeErrorCode::Internal);
    EXPECT_EQ(line.error().error.message, "Quorvane could not encode a device request.");
    EXPECT_TRUE(line.error().error.details.has_value());
    EXPECT_FALSE(line.error().discard_worker);
}

TEST(ReadWorkerLine, AcceptsProgressAndReplies) {
    auto step = read_worker_line(line_of(progress()), kId);
    ASSERT_TRUE(std::holds_alternative<WorkerProgress>(step));
    EXPECT_EQ(std::get<WorkerProgress>(step),
              (WorkerProgress{"prepare_checking", "lockdown_connect"}));

    // A stage of exactly 128 allowed bytes passes.
    step = read_worker_line(line_of(progress("a.b_c-D9", std::string(128, 'x'))), kId);
    EXPECT_TRUE(std::holds_alternative<WorkerProgress>(step));

    struct Reply {
        std::string name;
        std::string line;
        json result;
    };
    const std::vector<Reply> replies = {
        {"result",
         line_of({{"id", kId}, {"ok", true}, {"result", {{"devices", json::array()}}}}),
         {{"devices", json::array()}}},
        {"no result is null", line_of({{"id", kId}, {"ok", true}}), nullptr},
        {"error ignored when ok",
         line_of({{"id", kId},
                  {"ok", true},
                  {"result", 1},
                  {"error", {{"code", "x"}, {"message", "m"}, {"retryable", true}}}}),
         1},
        {"carriage return before the line feed",
         json({{"id", kId}, {"ok", true}, {"result", 2}}).dump() + "\r\n", 2},
        {"array form", line_of(json::array({kId, true, {{"a", 1}}, nullptr})), {{"a", 1}}},
        {"kind of another word is a reply",
         line_of({{"id", kId}, {"ok", true}, {"kind", "progress"}, {"result", 3}}), 3},
    };
    for (const auto& reply : replies) {
        step = read_worker_line(reply.line, kId);
        ASSERT_TRUE(std::holds_alternative<WorkerReply>(step)) << reply.name;
        EXPECT_EQ(std::get<WorkerReply>(step).result, reply.result) << reply.name;
    }
}

TEST(ReadWorkerLine, ProtocolBreachesDiscardTheWorker) {
    struct Case {
        std::string name;
        std::string line;
        std::string message;
        bool has_details;
    };
    auto with = [](json value, const std::string& key, json replacement) {
        value[key] = std::move(replacement);
        return line_of(value);
    };
    auto without = [](json value, const std::string& key) {
        value.erase(key);
        return line_of(value);
    };
    const std::string invalid_json = "The device bridge returned invalid JSON.";
    const std::string invalid_event = "The device bridge returned an invalid progress event.";
    const std::string wrong_request =
        "The device bridge returned a progress event for the wrong request.";
    const std::string wrong_operation =
        "The device bridge returned a progress event for the wrong operation ID.";
    const std::string invalid_value =
        "The device bridge returned an invalid structured progress value.";
    const std::string invalid_response = "The device bridge returned an invalid response.";
    const std::string wrong_reply = "The device bridge returned a response for the wrong request.";
    const json reply = {{"id", kId}, {"ok", true}};
    const json error = {{"code", "no_device"}, {"message", "m"}};

    const std::vector<Case> cases = {
        {"empty line", "\n", invalid_json, true},
        {"garbage", "not json\n", invalid_json, true},
        {"two values", "{} {}\n", invalid_json, true},
        {"progress without stage", without(progress(), "stage"), invalid_event, true},
        {"progress with numeric event", with(progress(), "event", 5), invalid_event, true},
        {"progress id is a number", with(progress(), "id", 5), wrong_request, false},
        {"progress id in upper case",
         with(progress(), "id", "0F3C9A52-8D1E-4B7A-9C2F-5E6D7A8B9C0D"), wrong_request, false},
        {"progress for another operation", with(progress(), "operation_id", "other"),
         wrong_operation, false},
        {"empty stage", with(progress(), "stage", ""), invalid_value, false},
        {"stage of 129 bytes", with(progress(), "stage", std::string(129, 'a')), invalid_value,
         false},
        {"stage with a blank", with(progress(), "stage", "lockdown connect"), invalid_value, false},
        {"event with a slash", with(progress(), "event", "a/b"), invalid_value, false},
        {"kind Event without ok", line_of({{"id", kId}, {"kind", "Event"}, {"stage", "s"}}),
         invalid_response, true},
        {"ok as a string", with(reply, "ok", "true"), invalid_response, true},
        {"malformed error with ok true", with(reply, "error", 5), invalid_response, true},
        {"error without retryable", line_of({{"id", kId}, {"ok", false}, {"error", error}}),
         invalid_response, true},
        {"array form too short", line_of(json::array({kId, true, 1})), invalid_response, true},
        {"a number", "42\n", invalid_response, true},
        {"reply for another id", with(reply, "id", "stale"), wrong_reply, false},
        {"reply with a null id", with(reply, "id", nullptr), wrong_reply, false},
    };
    for (const auto& c : cases) {
        auto step = read_worker_line(c.line, kId);
        ASSERT_TRUE(std::holds_alternative<RequestFailure>(step)) << c.name;
        const auto& failure = std::get<RequestFailure>(step);
        EXPECT_TRUE(failure.discard_worker) << c.name;
        EXPECT_EQ(failure.error.code, BridgeErrorCode::InvalidResponse) << c.name;
        EXPECT_EQ(failure.error.message, c.message) << c.name;
        EXPECT_EQ(failure.error.details.has_value(), c.has_details) << c.name;
    }
}

// A line nested deeper than any the worker writes is refused while it is read, as a line that
// does not read: the worker is discarded and the next request gets a new one. Nothing that deep is
// ever built, so nothing copies or compares it recursively (a million levels would end the process
// there).
TEST(ReadWorkerLine, LinesNestedTooDeepAreInvalidJson) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const std::string id = "\"" + kId + "\"";
    struct Case {
        std::string name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"arrays one over the bound", nested(kMaxJsonDepth + 1) + "\n"},
        {"arrays a million deep", nested(1'000'000) + "\n"},
        {"a reply whose result nests 200,000 deep",
         "{\"id\":" + id + ",\"ok\":true,\"result\":" + nested(200'000) + "}\n"},
        {"a progress line whose id nests 200,000 deep",
         "{\"event\":\"device_info\",\"id\":" + nested(200'000) +
             ",\"kind\":\"event\",\"operation_id\":" + id + ",\"stage\":\"s\"}\n"},
        {"objects 150,000 deep",
         [] {
             std::string line;
             for (int i = 0; i < 150'000; ++i)
                 line += "{\"a\":";
             return line + "1" + std::string(150'000, '}') + "\n";
         }()},
    };
    for (const auto& c : cases) {
        const auto step = read_worker_line(c.line, kId);
        ASSERT_TRUE(std::holds_alternative<RequestFailure>(step)) << c.name;
        const auto& failure = std::get<RequestFailure>(step);
        EXPECT_TRUE(failure.discard_worker) << c.name;
        EXPECT_EQ(failure.error.code, BridgeErrorCode::InvalidResponse) << c.name;
        EXPECT_EQ(failure.error.message, "The device bridge returned invalid JSON.") << c.name;
        EXPECT_EQ(failure.error.details, "the value is nested more than 256 levels deep") << c.name;
    }

    // A result as deep as the bound allows under the reply is handed over whole.
    const std::string deepest = nested(kMaxJsonDepth - 1);
    const auto step =
        read_worker_line("{\"id\":" + id + ",\"ok\":true,\"result\":" + deepest + "}\n", kId);
    ASSERT_TRUE(std::holds_alternative<WorkerReply>(step));
    EXPECT_EQ(std::get<WorkerReply>(step).result, json::parse(deepest));
}

// Progress lines written in every form JSON allows mean what the full JSON reading says they mean,
// whether or not they take the quick path of the common form.
TEST(ReadWorkerLine, ProgressLinesInUnusualFormsReadAsJson) {
    const std::string id = "\"" + kId + "\"";
    const std::string tail = "\"event\":\"device_info\",\"operation_id\":" + id;
    struct Case {
        std::string name;
        std::string line;
        std::optional<std::string> stage;  // the accepted stage, or nothing for a failure
        std::string message = {};
    };
    const std::string invalid_json = "The device bridge returned invalid JSON.";
    const std::vector<Case> cases = {
        {"blanks around every token",
         " { \"kind\" : \"event\" ,\t\"id\" :" + id + " , " + tail + " , \"stage\" : \"a\" }\r\n",
         "a"},
        {"escaped key",
         "{\"kind\":\"event\",\"id\":" + id + "," + tail + ",\"st\\u0061ge\":\"b\"}\n", "b"},
        {"escaped value",
         "{\"kind\":\"ev\\u0065nt\",\"id\":" + id + "," + tail + ",\"stage\":\"c\\/\"}\n",
         std::nullopt, "The device bridge returned an invalid structured progress value."},
        {"a key more",
         "{\"kind\":\"event\",\"note\":\"x\",\"id\":" + id + "," + tail + ",\"stage\":\"d\"}\n",
         "d"},
        {"a repeated key counts its last value",
         "{\"stage\":\"first\",\"kind\":\"event\",\"id\":" + id + "," + tail +
             ",\"stage\":\"last\"}\n",
         "last"},
        {"a repeated key whose last value is wrong",
         "{\"stage\":\"first\",\"kind\":\"event\",\"id\":" + id + "," + tail +
             ",\"stage\":\"la st\"}\n",
         std::nullopt, "The device bridge returned an invalid structured progress value."},
        {"text after the object",
         "{\"kind\":\"event\",\"id\":" + id + "," + tail + ",\"stage\":\"e\"} x\n", std::nullopt,
         invalid_json},
        {"object not closed",
         "{\"kind\":\"event\",\"id\":" + id + "," + tail + ",\"stage\":\"e\"\n", std::nullopt,
         invalid_json},
        {"invalid UTF-8 in an ignored key",
         "{\"kind\":\"event\",\"note\":\"\xff\",\"id\":" + id + "," + tail + ",\"stage\":\"f\"}\n",
         std::nullopt, invalid_json},
        {"raw tab inside a value",
         "{\"kind\":\"event\",\"id\":" + id + "," + tail + ",\"stage\":\"g\th\"}\n", std::nullopt,
         invalid_json},
        {"letter outside ASCII in the stage",
         "{\"kind\":\"event\",\"id\":" + id + "," + tail + ",\"stage\":\"\xc3\xa9\"}\n",
         std::nullopt, "The device bridge returned an invalid structured progress value."},
        {"kind in another case is a reply",
         "{\"kind\":\"Event\",\"id\":" + id + "," + tail + ",\"stage\":\"i\"}\n", std::nullopt,
         "The device bridge returned an invalid response."},
    };
    for (const auto& c : cases) {
        const auto step = read_worker_line(c.line, kId);
        if (c.stage) {
            ASSERT_TRUE(std::holds_alternative<WorkerProgress>(step)) << c.name;
            EXPECT_EQ(std::get<WorkerProgress>(step), (WorkerProgress{"device_info", *c.stage}))
                << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<RequestFailure>(step)) << c.name;
            EXPECT_EQ(std::get<RequestFailure>(step).error.message, c.message) << c.name;
            EXPECT_TRUE(std::get<RequestFailure>(step).discard_worker) << c.name;
        }
    }
}

// The quick reading of the common progress line takes only lines of its one form, and means what
// the full reading means: the same notice, or a refusal.
TEST(ReadWorkerLine, TheQuickReadingMeansWhatTheFullReadingMeans) {
    using Verdict = PlainProgressReading::Verdict;
    const std::string id = "\"" + kId + "\"";
    const std::string keys = "\"kind\":\"event\",\"event\":\"device_info\",\"id\":" + id;
    struct Case {
        std::string name;
        std::string line;
        Verdict verdict;
    };
    const std::vector<Case> cases = {
        {"the worker's own form", line_of(progress()), Verdict::progress},
        {"blanks around every token",
         " { " + keys + " , \"operation_id\" : " + id + " ,\t\"stage\":\"a\" }\r\n",
         Verdict::progress},
        {"another request", with_value(progress(), "id", "other"), Verdict::refused},
        {"another operation", with_value(progress(), "operation_id", "other"), Verdict::refused},
        {"a stage with a blank", with_value(progress(), "stage", "a b"), Verdict::refused},
        {"an empty event", with_value(progress(), "event", ""), Verdict::refused},
        {"kind in another case", with_value(progress(), "kind", "Event"), Verdict::refused},
        {"an escape", "{" + keys + ",\"operation_id\":" + id + ",\"stage\":\"\\u0061\"}\n",
         Verdict::not_plain},
        {"a key more", with_value(progress(), "note", "x"), Verdict::not_plain},
        {"a key less", "{" + keys + ",\"operation_id\":" + id + "}\n", Verdict::not_plain},
        {"a repeated key",
         "{" + keys + ",\"operation_id\":" + id + ",\"stage\":\"a\",\"stage\":\"b\"}\n",
         Verdict::not_plain},
        {"text after the object", "{" + keys + ",\"operation_id\":" + id + ",\"stage\":\"a\"} x\n",
         Verdict::not_plain},
    };
    for (const auto& c : cases) {
        const PlainProgressReading quick = read_plain_progress_line(c.line, kId);
        EXPECT_EQ(quick.verdict, c.verdict) << c.name;
        const WorkerLine full = read_worker_line_as_json(c.line, kId);
        if (quick.verdict == Verdict::progress) {
            ASSERT_TRUE(std::holds_alternative<WorkerProgress>(full)) << c.name;
            EXPECT_EQ(std::get<WorkerProgress>(full), quick.progress) << c.name;
        } else if (quick.verdict == Verdict::refused) {
            EXPECT_TRUE(std::holds_alternative<RequestFailure>(full)) << c.name;
        }
    }
}

TEST(ReadWorkerLine, MissingFieldIsNamedInTheDetails) {
    auto step = read_worker_line(line_of({{"id", kId}, {"kind", "Event"}}), kId);
    ASSERT_TRUE(std::holds_alternative<RequestFailure>(step));
    EXPECT_EQ(std::get<RequestFailure>(step).error.details, "missing field `ok`");
}

TEST(ReadWorkerLine, ErrorRepliesKeepTheWorker) {
    struct Case {
        std::string name;
        json error;
        BridgeErrorCode code;
        std::string message;
        std::string details;
    };
    const std::vector<Case> cases = {
        {"mapped code",
         {{"code", "no_device"}, {"message", "No iPhone."}, {"retryable", false}},
         BridgeErrorCode::NoDevice,
         "No iPhone.",
         "Bridge code: no_device"},
        {"codes compare case-sensitively",
         {{"code", "NO_DEVICE"}, {"message", "No iPhone."}, {"retryable", true}},
         BridgeErrorCode::Internal,
         "No iPhone.",
         "Bridge code: NO_DEVICE"},
        {"array form", json::array({"trust_denied", "Denied.", false}),
         BridgeErrorCode::TrustDenied, "Denied.", "Bridge code: trust_denied"},
        {"no error payload", nullptr, BridgeErrorCode::Internal,
         "The device bridge failed without an error payload.", "Bridge code: internal_error"},
    };
    for (const auto& c : cases) {
        auto step =
            read_worker_line(line_of({{"id", kId}, {"ok", false}, {"error", c.error}}), kId);
        ASSERT_TRUE(std::holds_alternative<RequestFailure>(step)) << c.name;
        const auto& failure = std::get<RequestFailure>(step);
        EXPECT_FALSE(failure.discard_worker) << c.name;
        EXPECT_EQ(failure.error, BridgeError(c.code, c.message, c.details)) << c.name;
    }
    // Leaving the error out altogether is the same as null.
    auto step = read_worker_line(line_of({{"id", kId}, {"ok", false}}), kId);
    EXPECT_EQ(std::get<RequestFailure>(step).error.message,
              "The device bridge failed without an error payload.");
}

// The simulated worker keeps its own list of the codes a worker answers with; every one of them
// must have a category of its own here, or the backend would show it as an internal failure.
TEST(MapWireError, EveryCodeTheWorkerSendsHasACategory) {
    const std::vector<std::string> codes = simulator::error_codes();
    ASSERT_FALSE(codes.empty());
    for (const std::string& code : codes) {
        SCOPED_TRACE(code);
        const BridgeError error = map_wire_error(WireError{code, "Message.", true});
        EXPECT_EQ(error.code == BridgeErrorCode::Internal, code == "internal_error");
        EXPECT_EQ(error.message, "Message.");
        EXPECT_EQ(error.details, "Bridge code: " + code);
    }
}

TEST(MapWireError, UnknownCodesAreInternal) {
    for (const std::string code : {"", " no_device", "NO_DEVICE", "python_environment"}) {
        SCOPED_TRACE(code);
        const BridgeError error = map_wire_error(WireError{code, "Message.", true});
        EXPECT_EQ(error.code, BridgeErrorCode::Internal);
        EXPECT_EQ(error.details, "Bridge code: " + code);
    }
}

}  // namespace
}  // namespace quorvane

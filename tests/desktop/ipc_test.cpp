#include "desktop/ipc.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/command_errors.hpp"
#include "desktop/app.hpp"
#include "desktop/task_pool.hpp"

namespace quorvane::desktop {
namespace {

using nlohmann::json;

struct Recorded {
    int calls = 0;
    std::optional<IpcAnswer> last;
};

Responder recording(Recorded& r) {
    return Responder([&r](std::optional<IpcAnswer> a) {
        ++r.calls;
        r.last = std::move(a);
    });
}

IpcRequest request_with(std::string command, json args) {
    IpcRequest request;
    request.command = std::move(command);
    request.args = std::move(args);
    request.window_label = "main";
    return request;
}

// The page receives an answer's text as written: an ordered value keeps its key order, a plain
// one is compact and sorted, and text that is not UTF-8 still gives valid JSON.
TEST(ResponderTest, AnswerTextKeepsTheKeyOrderOfOrderedValues) {
    struct Case {
        std::string name;
        std::function<void(Responder&)> resolve;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"ordered",
         [](Responder& r) {
             nlohmann::ordered_json value;
             value["phase"] = "ready";
             value["device"] = nullptr;
             value["nested"]["zeta"] = 1;
             value["nested"]["alpha"] = 2;
             value["message"] = "x";
             r.resolve(value);
         },
         R"({"phase":"ready","device":null,"nested":{"zeta":1,"alpha":2},"message":"x"})"},
        {"plain",
         [](Responder& r) {
             r.resolve(json{{"phase", 1}, {"device", 2}});
         },
         R"({"device":2,"phase":1})"},
        {"null", [](Responder& r) { r.resolve(nullptr); }, "null"},
        {"braced",
         [](Responder& r) {
             r.resolve({{"b", true}, {"a", "t"}});
         },
         R"({"a":"t","b":true})"},
        {"not UTF-8", [](Responder& r) { r.resolve(nlohmann::ordered_json("a\xff")); },
         "\"a\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        Responder r = recording(recorded);
        c.resolve(r);
        ASSERT_EQ(recorded.calls, 1);
        ASSERT_TRUE(recorded.last->ok);
        EXPECT_EQ(recorded.last->json_text, c.text);
    }
}

TEST(ResponderTest, AnswersOnceAndReportsAbandonment) {
    Recorded resolved, rejected, dropped;
    {
        Responder r = recording(resolved);
        r.resolve(json{{"a", 1}});
        r.reject("late");
        EXPECT_TRUE(r.answered());
    }
    EXPECT_EQ(resolved.calls, 1);
    EXPECT_TRUE(resolved.last->ok);
    EXPECT_EQ(resolved.last->json_text, R"({"a":1})");

    {
        Responder r = recording(rejected);
        Responder moved = std::move(r);
        moved.reject("Command nope not found");
    }
    EXPECT_EQ(rejected.calls, 1);
    EXPECT_FALSE(rejected.last->ok);
    EXPECT_EQ(rejected.last->error, "Command nope not found");

    { Responder r = recording(dropped); }
    EXPECT_EQ(dropped.calls, 1);
    EXPECT_FALSE(dropped.last.has_value());
}

DesktopResult<std::string> read_profile(const json& v) {
    if (!v.is_string())
        return DesktopError{std::string("invalid type: ") + v.type_name() + ", expected a string"};
    std::string text = v.get<std::string>();
    if (text != "standard" && text != "patient") {
        return DesktopError{"unknown variant `" + text + "`, expected `standard` or `patient`"};
    }
    return text;
}

TEST(ArgumentErrors, MissingAndUnreadableValuesGetTheFrameworkTexts) {
    struct Case {
        json args;
        std::string expected;  // empty: reads
    };
    for (const auto& c : std::vector<Case>{
             {json::object(),
              "invalid args `profile` for command `configure_timeouts`: command configure_timeouts "
              "missing required key profile"},
             {json{{"profile", 3}},
              "invalid args `profile` for command `configure_timeouts`: invalid type: number, "
              "expected a string"},
             {json{{"profile", "fast"}},
              "invalid args `profile` for command `configure_timeouts`: unknown variant `fast`, "
              "expected `standard` or `patient`"},
             {json{{"profile", "patient"}, {"other", 1}}, ""},
         }) {
        auto request = request_with("configure_timeouts", c.args);
        auto read = read_arg<std::string>(request, "profile", read_profile);
        if (c.expected.empty()) {
            ASSERT_TRUE(read.ok());
            EXPECT_EQ(read.value(), "patient");
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message, c.expected);
        }
    }
}

TEST(ChannelArguments, OnlyChannelsPassedWithTheCallResolve) {
    std::vector<json> sent;
    auto request = request_with("install_app_update", json{{"onEvent", "__quorvane_channel__:7"}});
    request.channels.emplace(7, Channel(7, [&](const json& m) {
                                 sent.push_back(m);
                                 return true;
                             }));
    auto channel = read_channel(request, "onEvent");
    ASSERT_TRUE(channel.ok());
    EXPECT_EQ(channel->id(), 7u);
    EXPECT_TRUE(channel->send(json{{"event", "Started"}}));
    EXPECT_EQ(sent.size(), 1u);

    for (const char* text :
         {"__quorvane_channel__:8", "__quorvane_channel__:", "7", "__quorvane_channel__:7x"}) {
        request.args["onEvent"] = text;
        auto bad = read_channel(request, "onEvent");
        ASSERT_FALSE(bad.ok()) << text;
        EXPECT_TRUE(bad.error().message.starts_with(
            "invalid args `onEvent` for command `install_app_update`: "));
        EXPECT_NE(bad.error().message.find(std::string("\"") + text + "\""), std::string::npos)
            << bad.error().message;
    }
    request.args["onEvent"] = 7;
    EXPECT_EQ(read_channel(request, "onEvent").error().message,
              "invalid args `onEvent` for command `install_app_update`: invalid type: number, "
              "expected a string");
    request.args.erase("onEvent");
    EXPECT_EQ(read_channel(request, "onEvent").error().message,
              "invalid args `onEvent` for command `install_app_update`: command "
              "install_app_update missing required key onEvent");
}

TEST(ChannelArguments, AHugeValueIsQuotedByAShortPrefix) {
    auto request =
        request_with("install_app_update", json{{"onEvent", std::string(10'000'000, 'x')}});
    auto bad = read_channel(request, "onEvent");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message,
              "invalid args `onEvent` for command `install_app_update`: invalid channel value `\"" +
                  std::string(64, 'x') +
                  "\u2026\"`, expected a string in the form `__quorvane_channel__:ID` naming a "
                  "channel passed with this call");
}

// An application handle whose only working part is spawn.
class SpawningHandle final : public AppHandle {
  public:
    const AppContext& context() const override { return context_; }
    bool emit(std::string_view, const json&) override { return false; }
    std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
    void exit(int) override {}
    void restart() override {}
    void spawn(std::function<void()> task) override { pool.spawn(std::move(task)); }
    DesktopResult<std::filesystem::path> app_local_data_dir() const override {
        return DesktopError{"none"};
    }
    TaskPool pool;

  protected:
    bool manage_any(std::type_index, std::shared_ptr<void>) override { return false; }
    std::shared_ptr<void> state_any(std::type_index) const override { return nullptr; }

  private:
    AppContext context_;
};

TEST(CommandTableTest, UnknownNamesAreLeftAndKnownOnesRunOffTheCallingThread) {
    auto app = std::make_shared<SpawningHandle>();
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::thread::id> ran_on;
    Recorded answer;

    CommandTable table;
    table.add("echo", [&](const std::shared_ptr<AppHandle>&, IpcRequest request) {
        request.responder.resolve(request.args);
        std::lock_guard lock(mutex);
        ran_on = std::this_thread::get_id();
        done.notify_all();
    });

    auto unknown = request_with("Echo", json::object());
    Recorded untouched;
    unknown.responder = recording(untouched);
    EXPECT_FALSE(table(app, unknown));
    EXPECT_FALSE(unknown.responder.answered());
    EXPECT_EQ(command_not_found_text(unknown.command), "Command Echo not found");

    auto known = request_with("echo", json{{"x", 1}});
    known.responder = Responder([&](std::optional<IpcAnswer> a) {
        std::lock_guard lock(mutex);
        ++answer.calls;
        answer.last = std::move(a);
    });
    EXPECT_TRUE(table(app, known));
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ran_on.has_value(); });
    EXPECT_NE(*ran_on, std::this_thread::get_id());
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.last->json_text, R"({"x":1})");
}

}  // namespace
}  // namespace quorvane::desktop

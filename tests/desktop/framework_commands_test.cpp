#include "desktop/framework_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::desktop {
namespace {

using nlohmann::json;

// A host that records what the commands asked of it, in order, beside the answers given.
class RecordingHost final : public FrameworkHost {
  public:
    RecordingHost() {
        context_.product_name = "Quorvane";
        context_.version = "0.4.0";
        context_.identifier = "app.quorvane.desktop";
        // Every fact differs from its neighbours, so that an answer read from the wrong one shows.
        facts.width = 1280;
        facts.height = 800;
        facts.x = 40;
        facts.y = 30;
        facts.scale_factor = 2;
        facts.title = "Quorvane";
        facts.visible = true;
        facts.focused = false;
        facts.minimized = true;
        facts.maximized = false;
        facts.fullscreen = true;
        facts.resizable = false;
        facts.decorated = true;
        facts.dark_theme = true;
    }

    const AppContext& context() const override { return context_; }
    void listen(const std::string& event, Responder responder) override {
        log.push_back("listen " + event);
        responder.resolve(7);
    }
    void unlisten(const std::string& event, std::uint64_t id) override {
        log.push_back("unlisten " + event + " " + std::to_string(id));
    }
    void emit(const std::string& event, const json& payload) override {
        log.push_back("emit " + event + " " + payload.dump());
    }
    void emit_to(const std::string& label, const std::string& event,
                 const json& payload) override {
        log.push_back("emit_to " + label + " " + event + " " + payload.dump());
    }
    WindowFacts window_facts() override { return facts; }
    void toggle_maximize() override { log.push_back("toggle_maximize"); }
    void destroy_window() override { log.push_back("destroy_window"); }

    WindowFacts facts;
    std::vector<std::string> log;  // the host's calls and the answers, as they happened

  private:
    AppContext context_;
};

// Runs a command; the answer joins the host's log ("answer <json>", "reject <text>").
bool run(RecordingHost& host, const std::string& command, json args = json::object()) {
    IpcRequest request;
    request.command = command;
    request.args = std::move(args);
    request.window_label = "main";
    request.responder = Responder([&host](std::optional<IpcAnswer> a) {
        if (!a)
            host.log.push_back("abandoned");
        else
            host.log.push_back(a->ok ? "answer " + a->json_text : "reject " + a->error);
    });
    return run_framework_command(host, request);
}

TEST(FrameworkCommands, WindowAndApplicationFactsAnswerTheirOwnValue) {
    struct Case {
        std::string command;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"framework:window|inner_size", R"({"height":800,"width":1280})"},
        {"framework:window|outer_size", R"({"height":800,"width":1280})"},
        {"framework:window|inner_position", R"({"x":40,"y":30})"},
        {"framework:window|outer_position", R"({"x":40,"y":30})"},
        {"framework:window|scale_factor", "2"},
        {"framework:window|title", R"("Quorvane")"},
        {"framework:window|is_visible", "true"},
        {"framework:window|is_focused", "false"},
        {"framework:window|is_minimized", "true"},
        {"framework:window|is_maximized", "false"},
        {"framework:window|is_fullscreen", "true"},
        {"framework:window|is_resizable", "false"},
        {"framework:window|is_decorated", "true"},
        {"framework:window|theme", R"("dark")"},
        {"framework:app|name", R"("Quorvane")"},
        {"framework:app|version", R"("0.4.0")"},
        {"framework:app|identifier", R"("app.quorvane.desktop")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        RecordingHost host;
        ASSERT_TRUE(run(host, c.command));
        EXPECT_EQ(host.log, std::vector<std::string>{"answer " + c.answer});
    }
    RecordingHost light;
    light.facts.dark_theme = false;
    ASSERT_TRUE(run(light, "framework:window|theme"));
    EXPECT_EQ(light.log, std::vector<std::string>{R"(answer "light")"});
}

TEST(FrameworkCommands, ActionsReachTheHostWithTheirArgumentsAndAnswerInOrder) {
    struct Case {
        std::string command;
        json args;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"framework:event|listen", {{"event", "simulation://status"}},
         {"listen simulation://status", "answer 7"}},
        {"framework:event|unlisten", {{"event", "framework://close-requested"}, {"eventId", 12u}},
         {"unlisten framework://close-requested 12", "answer null"}},
        {"framework:event|emit", {{"event", "demo:ping"}, {"payload", {{"n", 1}}}},
         {R"(emit demo:ping {"n":1})", "answer null"}},
        {"framework:event|emit", {{"event", "demo:ping"}}, {"emit demo:ping null", "answer null"}},
        {"framework:event|emit_to", {{"event", "demo:ping"}, {"target", "main"}, {"payload", 2}},
         {"emit_to main demo:ping 2", "answer null"}},
        {"framework:window|toggle_maximize", json::object(), {"toggle_maximize", "answer null"}},
        // The page has its answer before its window goes.
        {"framework:window|destroy", json::object(), {"answer null", "destroy_window"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        RecordingHost host;
        ASSERT_TRUE(run(host, c.command, c.args));
        EXPECT_EQ(host.log, c.log);
    }
}

TEST(FrameworkCommands, BadArgumentsAreRefusedBeforeTheHostIsAsked) {
    const std::string invalid_name =
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"framework:event|listen", json::object(),
         "invalid args `event` for command `framework:event|listen`: command "
         "framework:event|listen missing required key event"},
        {"framework:event|listen", {{"event", 5}},
         "invalid args `event` for command `framework:event|listen`: invalid type: number, "
         "expected a string"},
        {"framework:event|listen", {{"event", "status changed"}}, invalid_name},
        {"framework:event|listen", {{"event", ""}}, invalid_name},
        {"framework:event|unlisten", {{"event", "a:b"}},
         "invalid args `eventId` for command `framework:event|unlisten`: command "
         "framework:event|unlisten missing required key eventId"},
        {"framework:event|unlisten", {{"event", "a:b"}, {"eventId", -1}},
         "invalid args `eventId` for command `framework:event|unlisten`: invalid type: number, "
         "expected an unsigned integer"},
        {"framework:event|unlisten", {{"event", "a:b"}, {"eventId", "1"}},
         "invalid args `eventId` for command `framework:event|unlisten`: invalid type: string, "
         "expected an unsigned integer"},
        {"framework:event|unlisten", {{"event", "a b"}, {"eventId", 1}}, invalid_name},
        {"framework:event|emit", {{"event", "a.b"}, {"payload", 1}}, invalid_name},
        {"framework:event|emit_to", {{"event", "a:b"}},
         "invalid args `target` for command `framework:event|emit_to`: command "
         "framework:event|emit_to missing required key target"},
        {"framework:event|emit_to", {{"event", "a:b"}, {"target", nullptr}},
         "invalid args `target` for command `framework:event|emit_to`: invalid type: null, "
         "expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        RecordingHost host;
        ASSERT_TRUE(run(host, c.command, c.args));
        EXPECT_EQ(host.log, std::vector<std::string>{"reject " + c.error});
    }
}

TEST(FrameworkCommands, AnUnknownNameIsLeftToTheCaller) {
    for (const std::string name :
         {"framework:window|set_size", "framework:window|", "framework:app|name ", "start_simulation"}) {
        SCOPED_TRACE(name);
        RecordingHost host;
        EXPECT_FALSE(run(host, name));
        // The responder was not used: dropped here, it reports the call abandoned.
        EXPECT_EQ(host.log, std::vector<std::string>{"abandoned"});
    }
}

}  // namespace
}  // namespace quorvane::desktop

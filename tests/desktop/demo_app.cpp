// A small application on the desktop framework with demo commands: the end-to-end tests and the
// benchmarks drive it. It is not the product: the real executable is the application shell's.
//
//   quorvane_desktop_demo [--page=interface|demo] [--roundtrip=N] [--automation]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/generated/demo_assets.hpp"
#include "desktop/generated/interface_assets.hpp"

using namespace quorvane::desktop;
using nlohmann::json;

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

struct DemoState {
    std::atomic<bool> hold_exit{false};
    int roundtrip = 0;
};

std::string option(const LaunchOptions& options, std::string_view name) {
    for (const auto& arg : options.args) {
        if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
            return arg.substr(name.size() + 1);
        }
    }
    return {};
}

void print(const std::string& line) {
    std::cout << line << std::endl;
}

CommandTable demo_commands() {
    CommandTable table;
    table.add("echo", [](auto&, IpcRequest r) { r.responder.resolve(r.args); });
    table.add("ping", [](auto&, IpcRequest r) { r.responder.resolve(nullptr); });
    table.add("emit", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        app->emit(r.args.value("event", ""), r.args.value("payload", json()));
        r.responder.resolve(nullptr);
    });
    table.add("emit_burst", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        int count = r.args.value("count", 0);
        std::string event = r.args.value("event", "");
        for (int i = 0; i < count; ++i) {
            app->emit(event, i);
            if (i % 10 == 9)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        r.responder.resolve(count);
    });
    table.add("stream", [](auto&, IpcRequest r) {
        auto channel = read_channel(r, "onEvent");
        if (!channel.ok())
            return r.responder.reject(channel.error().message);
        int count = r.args.value("count", 0);
        for (int i = 0; i < count; ++i)
            channel->send(nlohmann::ordered_json{{"n", i}, {"kind", "item"}});  // keys as written
        r.responder.resolve(count);
    });
    table.add("sleep", [](auto&, IpcRequest r) {
        int ms = r.args.value("ms", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        r.responder.resolve(ms);
    });
    table.add("never_answers", [](auto&, IpcRequest r) { (void)r; });
    table.add("close_window", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        auto window = app->get_window("main");
        r.responder.resolve(window && window->close());
    });
    table.add("hold_exit", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        app->state<DemoState>()->hold_exit = r.args.value("hold", false);
        r.responder.resolve(nullptr);
    });
    table.add("exit_app", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        r.responder.resolve(nullptr);
        app->exit(r.args.value("code", 0));
    });
    // Answers only when restart() returns, which it does when the exit request is held back.
    table.add("restart_app", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        app->restart();
        print("restart-returned");
        r.responder.resolve("restart returned");
    });
    table.add("demo_info", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        auto dir = app->app_local_data_dir();
        r.responder.resolve({{"dataDir", dir.ok() ? dir.value().string() : ""},
                             {"version", app->context().version},
                             {"pid", static_cast<int>(getpid())}});
    });
    table.add("first_script", [](auto&, IpcRequest r) {
        auto since = std::chrono::steady_clock::now() - kProcessStart;
        print("first-script-ms=" +
              std::to_string(std::chrono::duration<double, std::milli>(since).count()));
        r.responder.resolve(nullptr);
    });
    table.add("demo_mode", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        int calls = app->state<DemoState>()->roundtrip;
        r.responder.resolve(calls ? json{{"roundtrip", calls}} : json(nullptr));
    });
    table.add("bench_done", [](const std::shared_ptr<AppHandle>& app, IpcRequest r) {
        print("roundtrip-ms=" + std::to_string(r.args.value("ms", 0.0)) +
              " calls=" + std::to_string(r.args.value("calls", 0)));
        r.responder.resolve(nullptr);
        app->exit(0);
    });
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    LaunchOptions options = LaunchOptions::from_command_line(argc, argv);
    const AssetTable& assets = option(options, "--page") == "demo"
                                   ? quorvane::desktop::generated::demo_assets()
                                   : quorvane::desktop::generated::interface_assets();
    auto context = build_context(assets);
    if (!context.ok()) {
        std::cerr << "the generated context failed during creation: " << context.error().message
                  << "\n";
        return 101;
    }
    auto state = std::make_shared<DemoState>();
    if (auto calls = option(options, "--roundtrip"); !calls.empty())
        state->roundtrip = std::stoi(calls);

    AppBuilder builder;
    builder.launch_options(options)
        .single_instance([](const std::shared_ptr<AppHandle>& app,
                            const std::vector<std::string>& args, const std::string& cwd) {
            if (auto window = app->get_window("main")) {
                window->unminimize();
                window->show();
                window->set_focus();
            }
            app->emit("demo://second-instance", {{"args", args}, {"cwd", cwd}});
        })
        .setup([state](const std::shared_ptr<AppHandle>& app) { app->manage(state); })
        .invoke_handler(demo_commands())
        .external_opener([](const std::string& uri) { print("open-external=" + uri); });
    auto built = builder.build(std::move(context.value()));
    if (!built.ok()) {
        std::cerr << "failed to build the demo: " << built.error().message << "\n";
        return 1;
    }
    if (built.value().handed_over())
        return 0;
    // Restarts once on start, then exits: shows that a restart starts the executable anew.
    bool restart_then_exit = std::find(options.args.begin(), options.args.end(),
                                       "--restart-then-exit") != options.args.end();
    return built.value().app->run(
        [restart_then_exit](const std::shared_ptr<AppHandle>& handle, const RunEvent& event) {
            switch (event.kind) {
                case RunEventKind::Ready:
                    print("run-event=ready");
                    if (restart_then_exit) {
                        if (std::getenv("QUORVANE_DEMO_RESTARTED")) {
                            print("restarted");
                            handle->exit(0);
                        } else {
                            setenv("QUORVANE_DEMO_RESTARTED", "1", 1);
                            handle->spawn([handle] {
                                handle->restart();
                                print("restart-returned");
                            });
                        }
                    }
                    break;
                case RunEventKind::ExitRequested:
                    if (handle->state<DemoState>() && handle->state<DemoState>()->hold_exit) {
                        event.prevent_exit();
                        handle->emit("demo://exit-held", event.restart     ? json("restart")
                                                         : event.exit_code ? json(*event.exit_code)
                                                                           : json());
                        print("run-event=exit-held");
                    } else {
                        print("run-event=exit-requested");
                    }
                    break;
                case RunEventKind::Exit:
                    print("run-event=exit");
                    break;
                case RunEventKind::Reopen:
                    break;
            }
        });
}

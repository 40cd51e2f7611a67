// The IPC command surface: the names the page may call, their bodies and the one rule that turns a
// BridgeError into the error text of a call.
//
// A body blocks for as long as its bridge operation takes (minutes, for some device operations),
// so the dispatcher runs every body on a task of its own and never waits for it.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app_updates.hpp"
#include "bridge_error.hpp"
#include "shutdown.hpp"

namespace quorvane {

// The one answer of a call: a compact JSON value, or an error string the page's call fails with.
struct CommandAnswer {
    bool ok = false;
    std::string text;  // the JSON value's text when ok, else the error text

    static CommandAnswer value(std::string json) { return {true, std::move(json)}; }
    static CommandAnswer error(std::string message) { return {false, std::move(message)}; }
    bool operator==(const CommandAnswer&) const = default;
};

// Whether `name` is one of the fourteen commands (exact, case-sensitive).
bool is_command(std::string_view name);

// Runs the body of the command `name` to its answer, on the caller's thread. `args` is the call's
// arguments object; the body reads only its own key. An unknown name answers the framework's
// "Command {} not found". `update` carries what the two update commands need besides `state`.
CommandAnswer run_command(std::string_view name, const nlohmann::json& args,
                          const BackendState& state, const UpdateCall& update = {});

// Shuts the device bridge down as a quit does: the real location is restored first unless the
// user chose to quit without restoring it. Used by the quit task and before an update restart.
Result<void> shut_down_bridge_for_exit(const BackendState& state);

// The body of prepare_quit_without_restore: shuts the worker down without restoring the real
// location and approves the exit; the page then closes its window.
CommandAnswer prepare_quit_without_restore(const BackendState& state);

// Starts a task that runs `work`; the dispatcher's way to leave the caller's thread at once.
using TaskSpawner = std::function<void(std::function<void()> work)>;
// Receives a body's one answer, on the body's task.
using Responder = std::function<void(CommandAnswer answer)>;

// The application's only command handler. A known name starts its body on a task of `spawn` and
// returns true at once; the body answers exactly once through `respond`. An unknown name returns
// false and starts nothing.
bool invoke_handler(std::string_view name, nlohmann::json args, Responder respond,
                    const BackendState& state, const TaskSpawner& spawn, UpdateCall update = {});

}  // namespace quorvane

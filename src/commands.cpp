#include "commands.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/command_errors.hpp"
#include "bridge/device_bridge.hpp"
#include "domain.hpp"
#include "json_reader.hpp"

namespace quorvane {
namespace {

CommandAnswer answer(const Result<DeviceStatus>& result) {
    return result ? CommandAnswer::value(to_json_text(*result))
                  : CommandAnswer::error(ipc_error_text(result.error()));
}

CommandAnswer answer(const Result<EnvironmentReport>& result) {
    return result ? CommandAnswer::value(to_json_text(*result))
                  : CommandAnswer::error(ipc_error_text(result.error()));
}

CommandAnswer from_update(UpdateAnswer answer) {
    return {answer.ok, std::move(answer.text)};
}

CommandAnswer answer(const EnvironmentReport& report) {
    return CommandAnswer::value(to_json_text(report));
}

// Runs one bridge operation under a device-operation lease. The lease is released when the
// operation has ended and before the answer leaves, so the page never sees an answer while the
// coordinator still counts the operation.
template <class Operation>
CommandAnswer under_device_lease(const BackendState& state, Operation operation) {
    std::optional<CommandAnswer> result;
    {
        auto lease = state.coordinator->begin_device_operation();
        if (!lease) {
            return CommandAnswer::error(std::string(kLeaseRefusal));
        }
        result = answer(operation(*state.bridge));
    }
    return std::move(*result);
}

CommandAnswer start_simulation(const nlohmann::json& args, const BackendState& state,
                               const UpdateCall&) {
    // The argument is read before any lease, so a bad call changes nothing.
    auto request = read_ipc_argument(args, "start_simulation", "request", read_simulation_request);
    if (!request) {
        return CommandAnswer::error(request.error().message);
    }
    return under_device_lease(state, [&](DeviceBridge& bridge) {
        return bridge.start_configured_simulation(std::move(request).value());
    });
}

CommandAnswer configure_timeouts(const nlohmann::json& args, const BackendState& state,
                                 const UpdateCall&) {
    auto profile = read_ipc_argument(args, "configure_timeouts", "profile", read_timeout_profile);
    if (!profile) {
        return CommandAnswer::error(profile.error().message);
    }
    // No lease: the time limits may change during a shutdown or an install.
    state.bridge->configure_timeouts(*profile);
    return CommandAnswer::value("null");
}

using Body = CommandAnswer (*)(const nlohmann::json& args, const BackendState& state,
                               const UpdateCall& update);

struct Command {
    std::string_view name;
    Body body;
};

// The body of a command that hands its work to one argument-free bridge operation.
template <auto Operation>
CommandAnswer device_command(const nlohmann::json&, const BackendState& state, const UpdateCall&) {
    return under_device_lease(state, [](DeviceBridge& bridge) { return (bridge.*Operation)(); });
}

// Sized by its entries: a fixed size would pad a shorter list with nameless entries whose body is
// null, which an empty command name would find.
constexpr auto kCommands = std::to_array<Command>({
    {"environment_report", device_command<&DeviceBridge::environment>},
    {"refresh_device", device_command<&DeviceBridge::refresh>},
    {"prepare_device", device_command<&DeviceBridge::prepare>},
    {"start_simulation", start_simulation},
    {"pause_simulation", device_command<&DeviceBridge::pause_simulation>},
    {"resume_simulation", device_command<&DeviceBridge::resume_simulation>},
    {"stop_simulation", device_command<&DeviceBridge::stop_simulation>},
    {"stop_tunnel", device_command<&DeviceBridge::stop_tunnel>},
    {"reset_connection", device_command<&DeviceBridge::reset_connection>},
    {"repair_setup", device_command<&DeviceBridge::repair_setup>},
    {"configure_timeouts", configure_timeouts},
    {"prepare_quit_without_restore",
     [](const nlohmann::json&, const BackendState& state, const UpdateCall&) {
         return prepare_quit_without_restore(state);
     }},
    {"check_for_app_update",
     [](const nlohmann::json&, const BackendState&, const UpdateCall& update) {
         return from_update(check_for_app_update(update));
     }},
    {"install_app_update",
     [](const nlohmann::json& args, const BackendState& state, const UpdateCall& update) {
         UpdateCall call = update;
         call.stop_device_bridge = [&state] { return shut_down_bridge_for_exit(state).ok(); };
         return from_update(install_app_update(args, *state.coordinator, call));
     }},
});

const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace

bool is_command(std::string_view name) {
    return find_command(name) != nullptr;
}

CommandAnswer run_command(std::string_view name, const nlohmann::json& args,
                          const BackendState& state, const UpdateCall& update) {
    const Command* command = find_command(name);
    if (command == nullptr) {
        return CommandAnswer::error(command_not_found_text(name));
    }
    return command->body(args, state, update);
}

Result<void> shut_down_bridge_for_exit(const BackendState& state) {
    return state.bridge->shutdown(!state.coordinator->skip_restore_on_quit());
}

CommandAnswer prepare_quit_without_restore(const BackendState& state) {
    std::optional<CommandAnswer> result;
    {
        auto lease = state.coordinator->begin_shutdown();
        if (!lease) {
            return CommandAnswer::error(std::string(kLeaseRefusal));
        }
        // Never cleared: should this shutdown fail, a later quit still leaves the location alone.
        state.coordinator->set_skip_restore_on_quit();
        Result<void> shutdown = state.bridge->shutdown(false);
        if (shutdown) {
            state.coordinator->approve_exit();
            result = CommandAnswer::value("null");
        } else {
            result = CommandAnswer::error(ipc_error_text(shutdown.error()));
        }
    }
    return std::move(*result);
}

bool invoke_handler(std::string_view name, nlohmann::json args, Responder respond,
                    const BackendState& state, const TaskSpawner& spawn, UpdateCall update) {
    const Command* command = find_command(name);
    if (command == nullptr) {
        return false;
    }
    spawn([command, args = std::move(args), respond = std::move(respond), state,
           update = std::move(update)]() {
        CommandAnswer reply;
        try {
            reply = command->body(args, state, update);
        } catch (...) {
            // A body must answer once, whatever happens inside it.
            reply = CommandAnswer::error("Quorvane hit an internal error while running " +
                                         std::string(command->name) + ".");
        }
        respond(std::move(reply));
    });
    return true;
}

}  // namespace quorvane

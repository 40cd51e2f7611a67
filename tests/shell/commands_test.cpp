#include "commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "domain.hpp"
#include "fake_bridge.hpp"

namespace quorvane {
namespace {

using testing_support::FakeBridge;
using testing_support::report_for_platform;
using testing_support::status_with_message;

nlohmann::json valid_request() {
    return {{"target", {{"latitude", 48.8584}, {"longitude", 2.2945}, {"label", "Tower"}}},
            {"config",
             {{"mode", "fixed"},
              {"radiusMeters", 3},
              {"intervalSeconds", 10},
              {"speedMetersPerSecond", 0.1},
              {"seed", nullptr},
              {"kovRoute", nullptr}}}};
}

struct Fixture {
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    BackendState state{bridge, ShutdownCoordinator::create()};

    CommandAnswer call(std::string_view name,
                       const nlohmann::json& args = nlohmann::json::object()) {
        return run_command(name, args, state);
    }
};

// ---------------------------------------------------------------------------------------------
// The device commands: one bridge operation each, under a device lease.

struct DeviceCommandCase {
    std::string command;
    std::string operation;
    nlohmann::json args = nlohmann::json::object();
};

void PrintTo(const DeviceCommandCase& c, std::ostream* out) {
    *out << c.command;
}

class DeviceCommands : public testing::TestWithParam<DeviceCommandCase> {};

TEST_P(DeviceCommands, CallsItsOneOperationUnderALeaseAndAnswersItsValue) {
    const DeviceCommandCase& c = GetParam();
    Fixture f;
    std::vector<std::uint64_t> held_during;
    f.bridge->during = [&](const std::string&) {
        held_during = f.state.coordinator->state().device_operations;
    };

    CommandAnswer answer = f.call(c.command, c.args);

    EXPECT_EQ(f.bridge->calls(), std::vector<std::string>{c.operation});
    EXPECT_EQ(held_during, std::vector<std::uint64_t>{1}) << "the lease covers the operation";
    EXPECT_TRUE(f.state.coordinator->state().device_operations.empty());
    std::string expected;
    if (c.command == "environment_report") {
        expected = to_json_text(f.bridge->environment_answer);
    } else if (c.command == "repair_setup") {
        expected = to_json_text(*f.bridge->repair_answer);
    } else {
        expected = to_json_text(*f.bridge->status_answer);
    }
    EXPECT_EQ(answer, CommandAnswer::value(expected));
}

TEST_P(DeviceCommands, RefusedLeaseAnswersTheRefusalWithoutCallingTheBridge) {
    const DeviceCommandCase& c = GetParam();
    struct Holder {
        std::string name;
        std::function<std::optional<NativeOperationLease>(ShutdownCoordinator&)> arrange;
    };
    const std::vector<Holder> holders = {
        {"shutdown", [](ShutdownCoordinator& co) { return co.begin_shutdown(); }},
        {"update install", [](ShutdownCoordinator& co) { return co.begin_update_install(); }},
        {"exit approved",
         [](ShutdownCoordinator& co) {
             co.approve_exit();
             return std::optional<NativeOperationLease>();
         }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        Fixture f;
        auto held = holder.arrange(*f.state.coordinator);
        std::uint64_t ids_before = f.state.coordinator->state().next_lease_id;

        CommandAnswer answer = f.call(c.command, c.args);

        EXPECT_EQ(answer, CommandAnswer::error(std::string(kLeaseRefusal)));
        EXPECT_TRUE(f.bridge->calls().empty());
        EXPECT_EQ(f.state.coordinator->state().next_lease_id, ids_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DeviceCommands,
    testing::Values(DeviceCommandCase{"environment_report", "environment"},
                    DeviceCommandCase{"refresh_device", "refresh"},
                    DeviceCommandCase{"prepare_device", "prepare"},
                    DeviceCommandCase{"start_simulation",
                                      "start_configured_simulation",
                                      {{"request", valid_request()}}},
                    DeviceCommandCase{"pause_simulation", "pause_simulation"},
                    DeviceCommandCase{"resume_simulation", "resume_simulation"},
                    DeviceCommandCase{"stop_simulation", "stop_simulation"},
                    DeviceCommandCase{"stop_tunnel", "stop_tunnel"},
                    DeviceCommandCase{"reset_connection", "reset_connection"},
                    DeviceCommandCase{"repair_setup", "repair_setup"}),
    [](const testing::TestParamInfo<DeviceCommandCase>& info) { return info.param.command; });

// The environment report describes problems instead of failing; every other device command
// answers its bridge error's text.
TEST(Commands, AFailedOperationAnswersItsErrorTextAndReleasesTheLease) {
    const std::vector<std::pair<std::string, nlohmann::json>> commands = {
        {"refresh_device", {}},
        {"prepare_device", {}},
        {"start_simulation", {{"request", valid_request()}}},
        {"pause_simulation", {}},
        {"resume_simulation", {}},
        {"stop_simulation", {}},
        {"stop_tunnel", {}},
        {"reset_connection", {}},
        {"repair_setup", {}},
    };
    for (const auto& [command, args] : commands) {
        SCOPED_TRACE(command);
        Fixture f;
        BridgeError error(BridgeErrorCode::Timeout, "The iPhone did not answer in time.",
                          "after 35 s");
        f.bridge->status_answer = error;
        f.bridge->repair_answer = error;

        CommandAnswer answer = f.call(command, args.is_null() ? nlohmann::json::object() : args);

        EXPECT_EQ(answer, CommandAnswer::error("The iPhone did not answer in time. (after 35 s)"));
        EXPECT_EQ(f.bridge->calls().size(), 1u);
        EXPECT_TRUE(f.state.coordinator->state().device_operations.empty());
        EXPECT_TRUE(f.state.coordinator->begin_update_install()) << "nothing stays held";
    }
}

TEST(Commands, StartSimulationHandsTheReadRequestToTheConfiguredStart) {
    Fixture f;
    nlohmann::json request = valid_request();
    request["target"]["extra"] = "ignored";
    ASSERT_TRUE(f.call("start_simulation", {{"request", request}}).ok);
    auto seen = f.bridge->last_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target.label, "Tower");
    EXPECT_DOUBLE_EQ(seen->target.latitude, 48.8584);
    EXPECT_EQ(seen->config.mode, SimulationMode::Fixed);
    EXPECT_EQ(seen->config.interval_seconds, 10u);
}

TEST(Commands, AStartTheBridgeRejectsStillTakesAndReleasesALease) {
    Fixture f;
    f.bridge->status_answer =
        BridgeError(BridgeErrorCode::InvalidInput, "Latitude must be between -90 and 90.");
    nlohmann::json request = valid_request();
    request["target"]["latitude"] = 91;

    CommandAnswer answer = f.call("start_simulation", {{"request", request}});

    EXPECT_EQ(answer, CommandAnswer::error("Latitude must be between -90 and 90."));
    EXPECT_EQ(f.state.coordinator->state().next_lease_id, 1u);
    EXPECT_TRUE(f.state.coordinator->state().device_operations.empty());
}

// ---------------------------------------------------------------------------------------------
// Argument errors: read before any lease, so they answer the same during a shutdown.

struct ArgumentCase {
    std::string name;
    std::string command;
    nlohmann::json args;
    std::string expected;
};

void PrintTo(const ArgumentCase& c, std::ostream* out) {
    *out << c.name;
}

class ArgumentErrors : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentErrors, AnswerTheTextWithoutLeaseOrBridgeCall) {
    const ArgumentCase& c = GetParam();
    for (bool shutting_down : {false, true}) {
        SCOPED_TRACE(shutting_down ? "during a shutdown" : "idle");
        Fixture f;
        std::optional<NativeOperationLease> shutdown;
        if (shutting_down) {
            shutdown = f.state.coordinator->begin_shutdown();
        }
        std::uint64_t ids_before = f.state.coordinator->state().next_lease_id;

        EXPECT_EQ(f.call(c.command, c.args), CommandAnswer::error(c.expected));
        EXPECT_TRUE(f.bridge->calls().empty());
        EXPECT_EQ(f.state.coordinator->state().next_lease_id, ids_before);
    }
}

nlohmann::json request_without_config() {
    nlohmann::json request = valid_request();
    request.erase("config");
    return request;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ArgumentErrors,
    testing::Values(
        ArgumentCase{"startWithoutRequest", "start_simulation", nlohmann::json::object(),
                     "invalid args `request` for command `start_simulation`: command "
                     "start_simulation missing required key request"},
        ArgumentCase{"startWithOtherKeysOnly",
                     "start_simulation",
                     {{"profile", "patient"}},
                     "invalid args `request` for command `start_simulation`: command "
                     "start_simulation missing required key request"},
        ArgumentCase{"startWithoutConfig",
                     "start_simulation",
                     {{"request", request_without_config()}},
                     "invalid args `request` for command `start_simulation`: missing field "
                     "`config`"},
        ArgumentCase{"timeoutsWithoutProfile", "configure_timeouts", nlohmann::json::object(),
                     "invalid args `profile` for command `configure_timeouts`: command "
                     "configure_timeouts missing required key profile"},
        ArgumentCase{"timeoutsWithUnknownProfile",
                     "configure_timeouts",
                     {{"profile", "eager"}},
                     "invalid args `profile` for command `configure_timeouts`: unknown variant "
                     "`eager`, expected `standard` or `patient`"}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST(Commands, ConfigureTimeoutsTakesNoLeaseAndAnswersWhileAnInstallHoldsItsLease) {
    Fixture f;
    auto install = f.state.coordinator->begin_update_install();
    ASSERT_TRUE(install);

    EXPECT_EQ(f.call("configure_timeouts", {{"profile", "patient"}}), CommandAnswer::value("null"));
    EXPECT_EQ(f.bridge->last_profile(), TimeoutProfile::Patient);
    EXPECT_EQ(f.call("refresh_device"), CommandAnswer::error(std::string(kLeaseRefusal)));
    EXPECT_EQ(f.state.coordinator->state().next_lease_id, 1u);

    f.state.coordinator->approve_exit();
    EXPECT_EQ(f.call("configure_timeouts", {{"profile", "standard"}}),
              CommandAnswer::value("null"));
    EXPECT_EQ(f.bridge->last_profile(), TimeoutProfile::Standard);
}

// ---------------------------------------------------------------------------------------------
// Quitting without restoring.

TEST(PrepareQuitWithoutRestore, ShutsDownWithoutRestoreAndApprovesTheExit) {
    Fixture f;
    EXPECT_EQ(f.call("prepare_quit_without_restore"), CommandAnswer::value("null"));
    EXPECT_EQ(f.bridge->last_restore(), false);
    EXPECT_TRUE(f.state.coordinator->exit_approved());
    EXPECT_TRUE(f.state.coordinator->skip_restore_on_quit());
    EXPECT_FALSE(f.state.coordinator->state().shutdown_lease);
    EXPECT_EQ(f.call("refresh_device"), CommandAnswer::error(std::string(kLeaseRefusal)));
}

TEST(PrepareQuitWithoutRestore, AFailedShutdownAnswersItsTextAndKeepsSkipRestore) {
    Fixture f;
    f.bridge->shutdown_answer = BridgeError(BridgeErrorCode::Internal, "The worker hung.", "");

    EXPECT_EQ(f.call("prepare_quit_without_restore"), CommandAnswer::error("The worker hung."));
    EXPECT_FALSE(f.state.coordinator->exit_approved());
    EXPECT_TRUE(f.state.coordinator->skip_restore_on_quit());
    EXPECT_FALSE(f.state.coordinator->quit_in_progress());
    EXPECT_FALSE(f.state.coordinator->state().shutdown_lease);
}

TEST(PrepareQuitWithoutRestore, RefusedWhileAnotherShutdownHoldsItsLease) {
    Fixture f;
    auto quit_task_lease = f.state.coordinator->begin_shutdown();

    EXPECT_EQ(f.call("prepare_quit_without_restore"),
              CommandAnswer::error(std::string(kLeaseRefusal)));
    EXPECT_TRUE(f.bridge->calls().empty());
    EXPECT_FALSE(f.state.coordinator->skip_restore_on_quit());
    EXPECT_FALSE(f.state.coordinator->exit_approved());
}

// Their bodies are tested in tests/updates; without the update state they cannot work.
TEST(Commands, UpdateCommandsWithoutTheirStateSayItIsUnavailable) {
    Fixture f;
    EXPECT_EQ(f.call("check_for_app_update"),
              CommandAnswer::error(std::string(kUpdaterStateUnavailable)));
    EXPECT_EQ(f.call("install_app_update", {{"onEvent", "__CHANNEL__:1"}}),
              CommandAnswer::error(std::string(kUpdaterStateUnavailable)));
    EXPECT_TRUE(f.bridge->calls().empty());
}

// ---------------------------------------------------------------------------------------------
// The dispatcher.

TEST(InvokeHandler, KnowsExactlyTheFourteenNames) {
    for (std::string_view name :
         {"environment_report", "refresh_device", "prepare_device", "start_simulation",
          "pause_simulation", "resume_simulation", "stop_simulation", "stop_tunnel",
          "reset_connection", "repair_setup", "configure_timeouts", "prepare_quit_without_restore",
          "check_for_app_update", "install_app_update"}) {
        EXPECT_TRUE(is_command(name)) << name;
    }
    for (std::string_view name : {"Refresh_device", "refresh_devices", "refresh", "", "start"}) {
        EXPECT_FALSE(is_command(name)) << name;
    }
    Fixture f;
    EXPECT_EQ(f.call("refreshDevice"), CommandAnswer::error("Command refreshDevice not found"));
    // No nameless entry of the table answers an empty name.
    EXPECT_EQ(f.call(""), CommandAnswer::error("Command  not found"));
}

TEST(InvokeHandler, UnknownNamesStartNothing) {
    for (std::string_view name : {"Refresh_device", ""}) {
        Fixture f;
        bool spawned = false;
        bool answered = false;
        bool handled = invoke_handler(
            name, nlohmann::json::object(), [&](CommandAnswer) { answered = true; }, f.state,
            [&](std::function<void()>) { spawned = true; });
        EXPECT_FALSE(handled) << '"' << name << '"';
        EXPECT_FALSE(spawned) << '"' << name << '"';
        EXPECT_FALSE(answered) << '"' << name << '"';
    }
}

TEST(InvokeHandler, ReturnsBeforeTheBodyRunsAndTheBodyAnswersOnce) {
    Fixture f;
    std::vector<std::function<void()>> tasks;
    std::vector<CommandAnswer> answers;
    bool handled = invoke_handler(
        "refresh_device", nlohmann::json::object(),
        [&](CommandAnswer a) { answers.push_back(std::move(a)); }, f.state,
        [&](std::function<void()> work) { tasks.push_back(std::move(work)); });
    EXPECT_TRUE(handled);
    EXPECT_TRUE(f.bridge->calls().empty());
    ASSERT_EQ(tasks.size(), 1u);
    tasks.front()();
    EXPECT_EQ(answers, std::vector<CommandAnswer>{
                           CommandAnswer::value(to_json_text(status_with_message("fake status")))});
}

TEST(InvokeHandler, AnExceptionInsideABodyStillAnswersOnce) {
    Fixture f;
    f.bridge->during = [](const std::string&) { throw std::runtime_error("boom"); };
    std::vector<CommandAnswer> answers;
    invoke_handler(
        "prepare_device", nlohmann::json::object(),
        [&](CommandAnswer a) { answers.push_back(std::move(a)); }, f.state,
        [](std::function<void()> work) { work(); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers.front().ok);
    EXPECT_TRUE(f.state.coordinator->state().device_operations.empty());
}

// Each body on a thread of its own, as the application runs them.
void spawn_thread(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

TEST(InvokeHandlerConcurrency, TheLeaseIsReleasedBeforeTheAnswerArrives) {
    Fixture f;
    std::promise<bool> install_possible;
    invoke_handler(
        "stop_simulation", nlohmann::json::object(),
        [&](CommandAnswer) {
            // An install asked for right after the answer is not refused on account of the stop.
            install_possible.set_value(f.state.coordinator->begin_update_install().has_value());
        },
        f.state, spawn_thread);
    EXPECT_TRUE(install_possible.get_future().get());
}

TEST(InvokeHandlerConcurrency, AStopGetsItsOwnLeaseWhileAStartIsInsideTheBridge) {
    Fixture f;
    std::mutex mutex;
    std::condition_variable changed;
    bool start_inside = false;
    bool release_start = false;
    std::vector<std::uint64_t> held_during_stop;
    f.bridge->during = [&](const std::string& operation) {
        std::unique_lock lock(mutex);
        if (operation == "stop_simulation") {
            held_during_stop = f.state.coordinator->state().device_operations;
            return;
        }
        start_inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release_start; });
    };

    std::promise<CommandAnswer> start_answer;
    invoke_handler(
        "start_simulation", {{"request", valid_request()}},
        [&](CommandAnswer a) { start_answer.set_value(std::move(a)); }, f.state, spawn_thread);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return start_inside; });
    }

    // The coordinator does not serialize device operations; cancelling is the bridge's business.
    std::promise<CommandAnswer> stop_answer;
    invoke_handler(
        "stop_simulation", nlohmann::json::object(),
        [&](CommandAnswer a) { stop_answer.set_value(std::move(a)); }, f.state, spawn_thread);
    EXPECT_TRUE(stop_answer.get_future().get().ok);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(held_during_stop, (std::vector<std::uint64_t>{1, 2}));
        release_start = true;
    }
    changed.notify_all();
    EXPECT_TRUE(start_answer.get_future().get().ok);
    EXPECT_TRUE(f.state.coordinator->state().device_operations.empty());
}

}  // namespace
}  // namespace quorvane

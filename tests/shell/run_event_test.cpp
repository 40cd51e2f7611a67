#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "eventually.hpp"
#include "fake_app.hpp"
#include "fake_bridge.hpp"
#include "lib.hpp"

namespace quorvane {
namespace {

using testing_support::Emitted;
using testing_support::FakeApp;
using testing_support::FakeBridge;

DeviceStatus status_in(DevicePhase phase, bool restore_required) {
    DeviceStatus status;
    status.phase = phase;
    status.restore_required = restore_required;
    status.message = "test status";
    return status;
}

// The application after setup, with a fake bridge whose first status the test chooses.
struct Shell {
    std::shared_ptr<FakeApp> app;
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    StatusCallback forwarder;
    BackendState state;

    explicit Shell(DeviceStatus first = status_in(DevicePhase::NoDevice, false),
                   bool threaded_tasks = false, ShellSettings settings = {})
        : app(std::make_shared<FakeApp>(threaded_tasks)) {
        app->add_window("main");
        setup(
            app,
            [&](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                StatusCallback listener) {
                listener(first);
                forwarder = listener;
                return bridge;
            },
            settings);
        state = *app->state<BackendState>();
    }
    ~Shell() { app->drop_tasks(); }

    // Delivers one exit request; answers whether it was held back.
    bool exit_request() {
        bool held = false;
        desktop::RunEvent event;
        event.kind = desktop::RunEventKind::ExitRequested;
        event.exit_code = 0;
        event.hold_ = &held;
        on_run_event(app, event);
        return held;
    }

    ShutdownCoordinator& coordinator() { return *state.coordinator; }
};

const Emitted kQuitRequested{"quorvane://quit-requested", nullptr};

Emitted quit_error(std::string text) {
    return {"quorvane://quit-error", std::move(text)};
}

TEST(QuitProtocol, AnExitWithNothingPendingRunsTheQuitTaskThenPasses) {
    Shell shell;
    EXPECT_TRUE(shell.exit_request());
    EXPECT_TRUE(shell.coordinator().quit_in_progress());
    EXPECT_EQ(shell.coordinator().state().shutdown_lease, std::optional<std::uint64_t>(1));
    EXPECT_TRUE(shell.bridge->calls().empty()) << "the callback does not wait for the task";

    EXPECT_EQ(shell.app->run_tasks(), 1);
    EXPECT_EQ(shell.bridge->calls(), std::vector<std::string>{"shutdown"});
    EXPECT_EQ(shell.bridge->last_restore(), true);
    EXPECT_TRUE(shell.coordinator().exit_approved());
    EXPECT_EQ(shell.app->exits(), std::vector<int>{0});
    EXPECT_FALSE(shell.coordinator().state().shutdown_lease);
    EXPECT_TRUE(shell.app->quit_events().empty());

    EXPECT_FALSE(shell.exit_request()) << "the exit the task asked for passes";
}

TEST(QuitProtocol, ARestorePendingHoldsEveryExitAndAsksThePageEachTime) {
    Shell shell(status_in(DevicePhase::Error, true));
    EXPECT_TRUE(shell.exit_request());
    EXPECT_TRUE(shell.exit_request());
    EXPECT_EQ(shell.app->quit_events(), (std::vector<Emitted>{kQuitRequested, kQuitRequested}));
    EXPECT_FALSE(shell.coordinator().quit_in_progress());
    EXPECT_FALSE(shell.coordinator().state().shutdown_lease);
    EXPECT_EQ(shell.app->queued_tasks(), 0u);
    EXPECT_TRUE(shell.bridge->calls().empty());
}

TEST(QuitProtocol, AnExitWhileTheQuitTaskRunsIsHeldSilently) {
    Shell shell;
    ASSERT_TRUE(shell.exit_request());
    EXPECT_TRUE(shell.exit_request());
    EXPECT_EQ(shell.app->queued_tasks(), 1u);
    EXPECT_TRUE(shell.app->quit_events().empty());
}

TEST(QuitProtocol, PrepareQuitWithoutRestoreWhileTheQuitTaskRunsIsRefused) {
    Shell shell;
    ASSERT_TRUE(shell.exit_request());
    EXPECT_EQ(run_command("prepare_quit_without_restore", {}, shell.state),
              CommandAnswer::error(std::string(kLeaseRefusal)));
    EXPECT_FALSE(shell.coordinator().skip_restore_on_quit());
}

TEST(QuitProtocol, AnUpdateInstallRefusesTheShutdownUnlessItsRestartIsAuthorized) {
    Shell shell;
    auto install = shell.coordinator().begin_update_install();
    ASSERT_TRUE(install);

    EXPECT_TRUE(shell.exit_request());
    EXPECT_EQ(shell.app->quit_events(),
              std::vector<Emitted>{quit_error(std::string(kLeaseRefusal))});
    EXPECT_FALSE(shell.coordinator().quit_in_progress()) << "the next exit starts over";
    EXPECT_EQ(shell.app->queued_tasks(), 0u);
    EXPECT_TRUE(shell.coordinator().take_exit_refused()) << "the install tells the page later";

    // The install's own restart before it is authorized is held back without a word: the user
    // asked for no quit, and the install answers the page itself.
    bool held = false;
    desktop::RunEvent restart;
    restart.kind = desktop::RunEventKind::ExitRequested;
    restart.restart = true;
    restart.hold_ = &held;
    on_run_event(shell.app, restart);
    EXPECT_TRUE(held);
    EXPECT_EQ(shell.app->quit_events().size(), 1u);
    EXPECT_TRUE(shell.bridge->calls().empty());

    ASSERT_TRUE(install->authorize_update_restart());
    EXPECT_FALSE(shell.exit_request()) << "the restart of the installed update passes";
    EXPECT_EQ(shell.app->quit_events().size(), 1u);
}

TEST(QuitProtocol, AFailedShutdownReportsItsTextAndTheNextExitStartsOver) {
    Shell shell;
    shell.bridge->shutdown_answer =
        BridgeError(BridgeErrorCode::LocationClearFailed, "The location was not cleared.", "");
    ASSERT_TRUE(shell.exit_request());
    shell.app->run_tasks();

    EXPECT_EQ(shell.app->quit_events(),
              std::vector<Emitted>{quit_error("The location was not cleared.")});
    EXPECT_FALSE(shell.coordinator().quit_in_progress());
    EXPECT_FALSE(shell.coordinator().exit_approved());
    EXPECT_FALSE(shell.coordinator().state().shutdown_lease);
    EXPECT_TRUE(shell.app->exits().empty());

    shell.bridge->shutdown_answer = BridgeError(BridgeErrorCode::Timeout, "Timed out.", " ");
    EXPECT_TRUE(shell.exit_request());
    shell.app->run_tasks();
    EXPECT_EQ(shell.app->quit_events().back(), quit_error("Timed out. ( )"));
    EXPECT_EQ(shell.bridge->calls().size(), 2u);
}

TEST(QuitProtocol, AfterTheUserChoseNotToRestoreTheQuitTaskLeavesTheLocation) {
    Shell shell;
    shell.bridge->shutdown_answer = BridgeError(BridgeErrorCode::Internal, "Worker hung.");
    EXPECT_FALSE(run_command("prepare_quit_without_restore", {}, shell.state).ok);
    shell.bridge->shutdown_answer = {};

    ASSERT_TRUE(shell.exit_request());
    shell.app->run_tasks();
    EXPECT_EQ(shell.bridge->last_restore(), false);
    EXPECT_EQ(shell.app->exits(), std::vector<int>{0});
}

TEST(QuitProtocol, AnApprovedExitPassesWithoutAnything) {
    Shell shell(status_in(DevicePhase::LocationActive, true));
    ASSERT_EQ(run_command("prepare_quit_without_restore", {}, shell.state),
              CommandAnswer::value("null"));
    EXPECT_FALSE(shell.exit_request());
    EXPECT_TRUE(shell.app->quit_events().empty());
    EXPECT_EQ(shell.bridge->calls(), std::vector<std::string>{"shutdown"});
}

TEST(QuitProtocol, OtherRunEventsRunNoneOfTheProtocol) {
    Shell shell(status_in(DevicePhase::LocationActive, true));
    for (auto kind : {desktop::RunEventKind::Ready, desktop::RunEventKind::Exit}) {
        bool held = false;
        desktop::RunEvent event;
        event.kind = kind;
        event.hold_ = &held;
        on_run_event(shell.app, event);
        EXPECT_FALSE(held);
    }
    EXPECT_TRUE(shell.bridge->calls().empty());
    EXPECT_TRUE(shell.app->quit_events().empty());
    EXPECT_EQ(shell.app->queued_tasks(), 0u);
}

// ---------------------------------------------------------------------------------------------
// A held exit with no window left: the window comes back so the page can ask or show the error.

TEST(QuitProtocolWithoutWindow, ARestorePendingBringsTheWindowBackAndAsksItsNewPage) {
    Shell shell(status_in(DevicePhase::Error, true));
    shell.app->destroy_window("main");

    EXPECT_TRUE(shell.exit_request());
    EXPECT_EQ(shell.app->created_windows(), std::vector<std::string>{"main"});
    EXPECT_TRUE(shell.app->quit_events().empty()) << "no page listens yet";

    shell.app->listen("quorvane://quit-requested");
    shell.app->run_tasks();
    EXPECT_EQ(shell.app->quit_events(), std::vector<Emitted>{kQuitRequested});

    // A second launch can now reveal it.
    on_second_instance(shell.app, {"quorvane"}, "/");
    auto window =
        std::static_pointer_cast<testing_support::FakeWindow>(shell.app->get_window("main"));
    EXPECT_EQ(window->requests(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST(QuitProtocolWithoutWindow, ARefusedShutdownBringsTheWindowBackForTheError) {
    Shell shell;
    auto install = shell.coordinator().begin_update_install();
    shell.app->destroy_window("main");
    shell.app->listen("quorvane://quit-error");

    EXPECT_TRUE(shell.exit_request());
    EXPECT_EQ(shell.app->created_windows(), std::vector<std::string>{"main"});
    shell.app->run_tasks();
    EXPECT_EQ(shell.app->quit_events(),
              std::vector<Emitted>{quit_error(std::string(kLeaseRefusal))});
}

TEST(QuitProtocolWithoutWindow, TheQuitTaskRunsWithoutAWindowUntilItFails) {
    Shell shell;
    shell.bridge->shutdown_answer = BridgeError(BridgeErrorCode::Internal, "Worker hung.");
    shell.app->destroy_window("main");

    EXPECT_TRUE(shell.exit_request());
    EXPECT_TRUE(shell.exit_request());
    EXPECT_TRUE(shell.app->created_windows().empty()) << "quitting needs no window";

    shell.app->listen("quorvane://quit-error");
    shell.app->run_tasks();
    EXPECT_EQ(shell.app->created_windows(), std::vector<std::string>{"main"});
    EXPECT_EQ(shell.app->quit_events(), std::vector<Emitted>{quit_error("Worker hung.")});
}

TEST(QuitProtocolWithoutWindow, TheEventIsSentWhenTheNewPageStartsListening) {
    // The product's wait: only the page's listening can end it within the test's patience.
    Shell shell(status_in(DevicePhase::Error, true), /*threaded_tasks=*/true);
    shell.app->destroy_window("main");

    EXPECT_TRUE(shell.exit_request());
    EXPECT_TRUE(shell.app->quit_events().empty()) << "no page listens yet";
    shell.app->listen("quorvane://quit-requested");
    EXPECT_TRUE(quorvane::test::eventually(
        [&] { return shell.app->quit_events() == std::vector<Emitted>{kQuitRequested}; }));
}

TEST(QuitProtocolWithoutWindow, APageThatNeverListensGetsTheEventsOnceTheWaitRunsOut) {
    using namespace std::chrono_literals;
    Shell shell(status_in(DevicePhase::Error, true), false, ShellSettings{.listener_wait = 0ms});
    shell.bridge->shutdown_answer = BridgeError(BridgeErrorCode::Internal, "Worker hung.");
    shell.app->destroy_window("main");

    EXPECT_TRUE(shell.exit_request());
    shell.forwarder(status_in(DevicePhase::Ready, false));  // restored meanwhile
    EXPECT_TRUE(shell.exit_request());
    shell.app->run_tasks();
    EXPECT_EQ(shell.app->created_windows(), std::vector<std::string>{"main"});
    EXPECT_EQ(shell.app->quit_events(),
              (std::vector<Emitted>{kQuitRequested, quit_error("Worker hung.")}));
}

TEST(QuitProtocolWithoutWindow, ASuccessfulQuitNeedsNoWindow) {
    Shell shell;
    shell.app->destroy_window("main");
    EXPECT_TRUE(shell.exit_request());
    shell.app->run_tasks();
    EXPECT_TRUE(shell.app->created_windows().empty());
    EXPECT_EQ(shell.app->exits(), std::vector<int>{0});
}

// ---------------------------------------------------------------------------------------------
// Revealing the window.

TEST(RevealMainWindow, ReopenAndSecondLaunchAskInOrderAndIgnoreFailures) {
    Shell shell;
    auto window = shell.app->add_window("main");
    window->fail_requests = true;
    desktop::RunEvent reopen;
    reopen.kind = desktop::RunEventKind::Reopen;
    on_run_event(shell.app, reopen);
    on_second_instance(shell.app, {"--flag"}, "/tmp");
    EXPECT_EQ(window->requests(), (std::vector<std::string>{"unminimize", "show", "set_focus",
                                                            "unminimize", "show", "set_focus"}));
}

TEST(RevealMainWindow, NothingHappensOnceTheWindowIsGone) {
    Shell shell;
    shell.app->destroy_window("main");
    desktop::RunEvent reopen;
    reopen.kind = desktop::RunEventKind::Reopen;
    on_run_event(shell.app, reopen);
    on_second_instance(shell.app, {}, "");
    EXPECT_TRUE(shell.app->created_windows().empty());
    EXPECT_TRUE(shell.app->emitted().size() == 1u) << "only the first status";
}

// ---------------------------------------------------------------------------------------------
// Status forwarding.

struct ForwardCase {
    DevicePhase phase;
    bool restore_required;
    bool busy;
};

TEST(StatusForwarder, RecordsTheTwoFactsAndEmitsTheWholeStatus) {
    const std::vector<ForwardCase> cases = {
        {DevicePhase::DeviceDetected, false, true},
        {DevicePhase::PreparingDeveloperServices, false, true},
        {DevicePhase::StartingTunnel, false, true},
        {DevicePhase::ApplyingLocation, true, true},
        {DevicePhase::RestoringRealLocation, true, true},
        {DevicePhase::LocationActive, true, false},
        {DevicePhase::Ready, false, false},
        {DevicePhase::Error, true, false},
        {DevicePhase::NoDevice, false, false},
        {DevicePhase::DeviceLocked, false, false},
        {DevicePhase::TrustRequired, false, false},
        {DevicePhase::DeveloperModeRequired, false, false},
    };
    Shell shell;
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.phase)));
        DeviceStatus status = status_in(c.phase, c.restore_required);
        shell.forwarder(status);
        NativeOperationState state = shell.coordinator().state();
        EXPECT_EQ(state.device_busy, c.busy);
        EXPECT_EQ(state.restore_required, c.restore_required);
        Emitted last = shell.app->emitted().back();
        EXPECT_EQ(last.event, "quorvane://status");
        EXPECT_EQ(last.payload, nlohmann::json::parse(to_json_text(status)));
    }
}

TEST(StatusForwarder, KeepsRecordingWhenTheApplicationIsGone) {
    auto coordinator = ShutdownCoordinator::create();
    StatusCallback forwarder;
    {
        auto app = std::make_shared<FakeApp>();
        forwarder = make_status_forwarder(app, coordinator);
    }
    forwarder(status_in(DevicePhase::ApplyingLocation, true));
    EXPECT_TRUE(coordinator->restore_required());
    EXPECT_TRUE(coordinator->state().device_busy);
}

// ---------------------------------------------------------------------------------------------
// Setup.

TEST(Setup, TheFirstStatusReachesTheCoordinatorBeforeSetupReturns) {
    Shell pending(status_in(DevicePhase::Error, true));
    EXPECT_TRUE(pending.coordinator().restore_required());
    Shell clean;
    EXPECT_FALSE(clean.coordinator().restore_required());
    EXPECT_FALSE(clean.coordinator().state().device_busy);
    EXPECT_EQ(clean.state.bridge, clean.bridge);
}

TEST(Setup, UsesTheDataDirectoryOrFallsBackToTheTemporaryDirectory) {
    auto app = std::make_shared<FakeApp>();
    EXPECT_EQ(resolve_data_dir(*app), std::filesystem::temp_directory_path() / "Quorvane");
    app->set_data_dir("/home/tester/.local/share/app.quorvane.desktop");
    EXPECT_EQ(resolve_data_dir(*app), "/home/tester/.local/share/app.quorvane.desktop");

    std::filesystem::path seen;
    setup(app, [&](const std::filesystem::path& dir, const std::optional<std::filesystem::path>&,
                   StatusCallback) {
        seen = dir;
        return std::make_shared<FakeBridge>();
    });
    EXPECT_EQ(seen, "/home/tester/.local/share/app.quorvane.desktop");
}

TEST(Setup, TheWorkerBesideTheExecutableMustBeARegularFile) {
    auto dir =
        std::filesystem::temp_directory_path() / ("quorvane-shell-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "bin");
    const auto executable = dir / "bin" / "quorvane";
    EXPECT_EQ(worker_beside(executable), std::nullopt) << "missing";

    std::filesystem::create_directories(dir / "bin" / "quorvane-mobile-bridge");
    EXPECT_EQ(worker_beside(executable), std::nullopt) << "a directory";
    std::filesystem::remove(dir / "bin" / "quorvane-mobile-bridge");

    std::ofstream(dir / "bin" / "quorvane-mobile-bridge") << "#!/bin/sh\n";
    EXPECT_EQ(worker_beside(executable), dir / "bin" / "quorvane-mobile-bridge");
    EXPECT_EQ(worker_beside("quorvane"), std::nullopt) << "no parent directory";
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Threads: the quit task on its own thread while the bridge reports statuses.

TEST(QuitProtocolConcurrency, TheQuitTaskRacesStatusUpdatesAndCommandsSafely) {
    Shell shell(status_in(DevicePhase::NoDevice, false), /*threaded_tasks=*/true);
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop) {
            shell.forwarder(status_in(DevicePhase::Ready, false));
        }
    });
    std::thread commands([&] {
        for (int i = 0; i < 50; ++i) {
            (void)run_command("refresh_device", {}, shell.state);
        }
    });
    ASSERT_TRUE(shell.exit_request());
    shell.app->join_threads();
    commands.join();
    stop = true;
    reporter.join();
    EXPECT_EQ(shell.app->exits(), std::vector<int>{0});
    EXPECT_TRUE(shell.coordinator().exit_approved());
    EXPECT_TRUE(shell.coordinator().state().device_operations.empty());
    EXPECT_EQ(run_command("refresh_device", {}, shell.state),
              CommandAnswer::error(std::string(kLeaseRefusal)));
}

}  // namespace
}  // namespace quorvane

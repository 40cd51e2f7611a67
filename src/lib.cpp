#include "lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/bounded_json.hpp"
#include "bridge/pymobiledevice.hpp"
#include "commands.hpp"

namespace quorvane {
namespace {

// The events told to a page that does not listen yet, in the order they were told: a later one
// (how an update install ended) must not overtake an earlier one (why the exit was held).
struct PageNotices {
    explicit PageNotices(std::chrono::milliseconds wait = ShellSettings{}.listener_wait)
        : listener_wait(wait) {}

    const std::chrono::milliseconds listener_wait;
    std::mutex mutex;
    std::deque<std::pair<std::string, nlohmann::json>> queue;
    bool delivering = false;
};

// Delivers the queued notices one by one, each once the page listens for it (or the wait ran out).
void deliver_notices(const AppPtr& app, const std::shared_ptr<PageNotices>& notices) {
    for (;;) {
        std::pair<std::string, nlohmann::json> notice;
        {
            std::lock_guard lock(notices->mutex);
            if (notices->queue.empty()) {
                notices->delivering = false;
                return;
            }
            notice = std::move(notices->queue.front());
            notices->queue.pop_front();
        }
        (void)app->wait_for_listener(notice.first,
                                     std::chrono::steady_clock::now() + notices->listener_wait);
        app->emit(notice.first, notice.second);
    }
}

// An exit request that stays held needs a page to tell. Without window "main" the process would
// keep running with nothing on screen and no way to quit but a kill, so the window is made again
// and the event waits until the new page listens for it; so does any event told meanwhile.
void tell_page(const AppPtr& app, std::string_view event, nlohmann::json payload) {
    app->manage(std::make_shared<PageNotices>());  // kept when there is one already
    std::shared_ptr<PageNotices> notices = app->state<PageNotices>();
    const bool window_made = !app->get_window(kMainWindow) && app->create_window(kMainWindow);
    {
        std::lock_guard lock(notices->mutex);
        if (!window_made && !notices->delivering) {
            // The page is there and nothing told earlier waits for it.
            app->emit(event, payload);
            return;
        }
        notices->queue.emplace_back(std::string(event), std::move(payload));
        if (std::exchange(notices->delivering, true)) {
            return;  // the running delivery takes it in turn
        }
    }
    app->spawn([app, notices] { deliver_notices(app, notices); });
}

void on_exit_requested(const AppPtr& app, const desktop::RunEvent& event) {
    std::shared_ptr<BackendState> backend = app->state<BackendState>();
    if (!backend) {
        return;  // setup registers the state before any exit request can arrive
    }
    BackendState state = *backend;  // keeps the bridge and the coordinator alive for this step
    ShutdownCoordinator& coordinator = *state.coordinator;
    if (coordinator.exit_approved()) {
        return;
    }
    if (coordinator.update_restart_authorized()) {
        return;  // an installed update is restarting the application
    }
    event.prevent_exit();
    if (event.restart) {
        // A restart that is no longer authorized is not the user's quit: nothing is asked or
        // shut down, and the install tells the page that its update waits for a reopen.
        return;
    }
    if (coordinator.restore_required()) {
        // The page asks the user whether to restore first; nothing begins here.
        tell_page(app, kQuitRequestedEvent, nullptr);
        return;
    }
    if (!coordinator.try_begin_quit()) {
        return;  // a quit task is already running
    }
    std::optional<NativeOperationLease> lease = coordinator.begin_shutdown();
    if (!lease) {
        coordinator.end_quit();
        coordinator.record_exit_refused();  // an install that answers later tells the page how
        tell_page(app, kQuitErrorEvent, std::string(kLeaseRefusal));
        return;
    }
    // The task owns the lease; std::function needs a copyable callable, hence the shared box.
    auto box = std::make_shared<std::optional<NativeOperationLease>>(std::move(lease));
    app->spawn([app, box, state] { quit_task(app, std::move(**box), state); });
}

desktop::AppContext build_context_on_own_thread(const desktop::AssetTable& assets) {
    struct Job {
        const desktop::AssetTable* assets;
        std::optional<desktop::DesktopResult<desktop::AppContext>> context;
    } job{&assets, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Start-up builds the context on a named thread of its own, with an 8 MiB stack whatever the
    // main thread's, and waits for it.
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    const int failed = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            job->context = desktop::build_context(*job->assets);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_setname_np(thread, "quorvane-ctx");
    pthread_join(thread, nullptr);
    if (!job.context->ok()) {
        std::fprintf(stderr, "the generated context failed during creation: %s\n",
                     job.context->error().message.c_str());
        std::exit(101);
    }
    return std::move(*job.context).value();
}

std::optional<std::filesystem::path> running_executable() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

bool dispatch(const AppPtr& app, desktop::IpcRequest& request) {
    std::shared_ptr<BackendState> backend = app->state<BackendState>();
    if (!backend || !is_command(request.command)) {
        return false;
    }
    auto responder = std::make_shared<desktop::Responder>(std::move(request.responder));
    Responder respond = [responder](CommandAnswer answer) {
        if (!answer.ok) {
            responder->reject(std::move(answer.text));
            return;
        }
        // Ordered: the page receives a record's fields in the order they were written.
        auto value = read_json<nlohmann::ordered_json>(answer.text);
        if (!value) {
            responder->reject("Quorvane produced an answer it could not send.");
            return;
        }
        responder->resolve(*value);
    };
    TaskSpawner spawn = [app](std::function<void()> work) { app->spawn(std::move(work)); };
    UpdateCall update = update_call(app, request);  // reads the call's channels before args move
    if (update.pending) {
        update.tell_quit_error = [app](std::string text) {
            tell_page(app, kQuitErrorEvent, std::move(text));
        };
    }
    return invoke_handler(request.command, std::move(request.args), std::move(respond), *backend,
                          spawn, std::move(update));
}

std::shared_ptr<DeviceBridge> make_worker_bridge(const std::filesystem::path& data_dir,
                                                 const std::optional<std::filesystem::path>& worker,
                                                 StatusCallback listener) {
    return std::make_shared<PyMobileDeviceBridge>(data_dir, worker, std::move(listener));
}

StatusCallback make_status_forwarder(const AppPtr& app,
                                     std::shared_ptr<ShutdownCoordinator> coordinator) {
    std::weak_ptr<desktop::AppHandle> weak_app = app;
    return [weak_app, coordinator = std::move(coordinator)](const DeviceStatus& status) {
        coordinator->record_status(status.restore_required, is_busy(status.phase));
        if (AppPtr app = weak_app.lock()) {
            app->emit_ordered(kStatusEvent, nlohmann::ordered_json(status));
        }
    };
}

std::filesystem::path resolve_data_dir(const desktop::AppHandle& app) {
    auto dir = app.app_local_data_dir();
    if (dir.ok()) {
        return dir.value();
    }
    std::error_code ignored;
    return std::filesystem::temp_directory_path(ignored) / "Quorvane";
}

std::optional<std::filesystem::path> worker_beside(const std::filesystem::path& executable) {
    if (!executable.has_parent_path()) {
        return std::nullopt;
    }
    std::filesystem::path worker = executable.parent_path() / kWorkerExecutableName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(worker, error)) {
        return std::nullopt;
    }
    return worker;
}

void setup(const AppPtr& app, const BridgeFactory& make_bridge, ShellSettings settings) {
    auto coordinator = ShutdownCoordinator::create();
    StatusCallback forwarder = make_status_forwarder(app, coordinator);
    std::filesystem::path data_dir = resolve_data_dir(*app);
    std::optional<std::filesystem::path> worker;
    if (auto executable = running_executable()) {
        worker = worker_beside(*executable);
    }
    // The bridge hands its first status to the forwarder before it returns, so a recovery marker
    // on disk makes the coordinator require a restore from the start.
    std::shared_ptr<DeviceBridge> bridge = make_bridge(data_dir, worker, std::move(forwarder));
    app->manage(std::make_shared<BackendState>(BackendState{std::move(bridge), coordinator}));
    app->manage(std::make_shared<PendingUpdate>());
    app->manage(std::make_shared<PageNotices>(settings.listener_wait));
}

void reveal_main_window(const AppPtr& app) {
    std::shared_ptr<desktop::Window> window = app->get_window(kMainWindow);
    if (!window) {
        return;
    }
    // Each request is tried even when the one before it failed.
    window->unminimize();
    window->show();
    window->set_focus();
}

void on_second_instance(const AppPtr& app, const std::vector<std::string>&, const std::string&) {
    reveal_main_window(app);
}

void on_run_event(const AppPtr& app, const desktop::RunEvent& event) {
    switch (event.kind) {
        case desktop::RunEventKind::Reopen:
            reveal_main_window(app);
            break;
        case desktop::RunEventKind::ExitRequested:
            on_exit_requested(app, event);
            break;
        case desktop::RunEventKind::Ready:
        case desktop::RunEventKind::Exit:
            break;
    }
}

void quit_task(const AppPtr& app, NativeOperationLease lease, const BackendState& state) {
    Result<void> shutdown = shut_down_bridge_for_exit(state);
    if (shutdown) {
        state.coordinator->approve_exit();
        app->exit(0);  // raises a new exit request, which now passes
    } else {
        state.coordinator->end_quit();
        tell_page(app, kQuitErrorEvent, ipc_error_text(shutdown.error()));  // as a failed command
    }
    // The lease goes last, when this task ends.
    (void)lease;
}

int run(int argc, char** argv, const desktop::AssetTable& assets) {
    desktop::AppBuilder builder;
    builder.launch_options(desktop::LaunchOptions::from_command_line(argc, argv));
    builder.single_instance(on_second_instance);
    builder.setup([](const AppPtr& app) { setup(app, make_worker_bridge); });
    builder.invoke_handler(dispatch);
    desktop::AppContext context = build_context_on_own_thread(assets);
    auto built = builder.build(std::move(context));
    if (!built.ok()) {
        std::fprintf(stderr, "failed to build Quorvane: %s\n", built.error().message.c_str());
        return 101;
    }
    // A running instance took this launch over (and now shows its window).
    if (built.value().handed_over())
        return 0;
    return built.value().app->run(on_run_event);
}

}  // namespace quorvane

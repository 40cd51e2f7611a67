// The application handle and its run loop: exit and restart requests and their verdicts, the
// single-instance guard, and the builder that assembles the application.
#include <glib-unix.h>
#include <sodium.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>

#include "desktop/gtk_core.hpp"
#include "desktop/page_message.hpp"

namespace quorvane::desktop {
namespace gtk {
namespace fs = std::filesystem;

namespace {

void default_opener(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        g_printerr("quorvane: cannot open %s: %s\n", uri.c_str(), error->message);
        g_error_free(error);
    }
}

}  // namespace

// ---- Core -------------------------------------------------------------------------------------

Core::Core(AppContext context, Parts parts)
    : context_(std::move(context)),
      assets_(*context_.assets, context_.policy),
      on_second_instance_(std::move(parts.on_second_instance)),
      setup_(std::move(parts.setup)),
      invoke_handler_(std::move(parts.invoke_handler)),
      options_(std::move(parts.options)),
      opener_(parts.opener ? std::move(parts.opener) : ExternalOpener(default_opener)),
      queue_(events_, [this] { schedule_drain(); }) {}

void Core::schedule_drain() {
    auto* weak = new std::weak_ptr<Core>(weak_from_this());
    // Always deferred: invoking on the main thread would drain at once, under the queue's lock.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock())
                core->queue_.drain();
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
}

bool Core::emit(std::string_view event, const nlohmann::json& payload) {
    return emit_ordered(event, nlohmann::ordered_json(payload));
}

bool Core::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!valid_event_name(event))
        return false;
    queue_.emit(std::string(event), payload);
    return true;
}

std::shared_ptr<Window> Core::get_window(std::string_view label) {
    return queue_.page_as<GtkWindowImpl>(label);
}

bool Core::create_window(std::string_view label) {
    const WindowConfig* config = context_.window(label);
    if (!config)
        return false;
    post([this, config = *config] {
        if (!exit_passed_ && loop_ && !get_window(config.label))
            create_window(config);
    });
    return true;
}

void Core::exit(int code) {
    post([this, code] { request_exit(code, false); });
}

void Core::restart() {
    if (on_main_thread()) {
        post([this] { request_exit(std::nullopt, true); });
        return;
    }
    // The caller waits for the run-event handler's verdict: a held request lets it go on (the
    // update install then answers and releases its lease); one that passes ends the process.
    struct Verdict {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
    };
    auto verdict = std::make_shared<Verdict>();
    post([this, verdict] {
        if (request_exit(std::nullopt, true) != ExitOutcome::Held)
            return;
        std::lock_guard lock(verdict->mutex);
        verdict->held = true;
        verdict->changed.notify_all();
    });
    std::unique_lock lock(verdict->mutex);
    verdict->changed.wait(lock, [&] { return verdict->held; });
}

bool Core::manage_any(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> Core::state_any(std::type_index type) const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(type);
    return it == state_.end() ? nullptr : it->second;
}

Core::ExitOutcome Core::request_exit(std::optional<int> code, bool restart) {
    // Without a loop the exit has already passed: run() has returned or is returning.
    if (exit_passed_ || !loop_)
        return ExitOutcome::Passed;
    bool held = false;
    RunEvent event;
    event.kind = RunEventKind::ExitRequested;
    event.exit_code = code;
    event.restart = restart;
    event.hold_ = &held;
    if (on_run_event_)
        on_run_event_(shared_from_this(), event);
    if (held)
        return ExitOutcome::Held;
    exit_passed_ = true;
    exit_status_ = code.value_or(0);
    restart_ = restart;
    g_main_loop_quit(loop_);
    return ExitOutcome::Passed;
}

void Core::on_second_instance(const SecondLaunch& launch) {
    if (on_second_instance_)
        on_second_instance_(shared_from_this(), launch.args, launch.cwd);
}

// ---- Run --------------------------------------------------------------------------------------

int Core::run(RunEventHandler handler) {
    on_run_event_ = std::move(handler);
    loop_ = g_main_loop_new(nullptr, FALSE);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock())
                    core->request_exit(std::nullopt, false);
                return G_SOURCE_CONTINUE;
            },
            new std::weak_ptr<Core>(weak_from_this()));
    }
    for (const auto& config : context_.windows)
        create_window(config);
    if (setup_)
        setup_(shared_from_this());
    RunEvent ready;
    ready.kind = RunEventKind::Ready;
    if (on_run_event_)
        on_run_event_(shared_from_this(), ready);
    if (!exit_passed_)
        g_main_loop_run(loop_);
    RunEvent exit_event;
    exit_event.kind = RunEventKind::Exit;
    exit_event.exit_code = exit_status_;
    if (on_run_event_)
        on_run_event_(shared_from_this(), exit_event);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (restart_)
        start_anew();
    return exit_status_;
}

void Core::start_anew() {
    guard_.reset();  // the new process takes the single-instance lock over
    auto exe = current_exe();
    if (exe.ok()) {
        std::vector<char*> argv;
        std::string path = exe.value().string();
        argv.push_back(path.data());
        for (auto& arg : options_.args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        execv(path.c_str(), argv.data());
    }
    std::fprintf(stderr, "quorvane: restart failed\n");
}

namespace {

// Takes the single-instance guard for the core, whose later launches reach it on the main thread;
// true when an instance already runs and this launch was handed to it instead. Never runs without
// the guard: two instances would share one recovery marker and one phone.
DesktopResult<bool> guard_instance(const std::shared_ptr<Core>& core, const std::string& identifier,
                                   const std::vector<std::string>& args) {
    auto dir = instance_runtime_dir(identifier);
    if (!dir.ok())
        return DesktopError{"The single-instance guard cannot start: " + dir.error().message};
    std::error_code ignored;
    SecondLaunch self{args, fs::current_path(ignored).string()};
    std::weak_ptr<Core> weak = core;
    auto outcome = SingleInstanceGuard::acquire(dir.value(), self, [weak](SecondLaunch launch) {
        if (auto c = weak.lock()) {
            c->post([weak, launch = std::move(launch)] {
                if (auto c = weak.lock())
                    c->on_second_instance(launch);
            });
        }
    });
    if (!outcome.ok())
        return outcome.error();
    if (outcome.value().handed_over)
        return true;
    core->set_guard(std::move(outcome.value().guard));
    return false;
}

}  // namespace

}  // namespace gtk

// ---- Public entry points ----------------------------------------------------------------------

using gtk::Core;

class GtkApp final : public App {
  public:
    explicit GtkApp(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    int run(RunEventHandler handler) override { return core_->run(std::move(handler)); }
    std::shared_ptr<AppHandle> handle() override { return core_; }

    static DesktopResult<AppBuilder::Outcome> build(AppBuilder& builder, AppContext context);

  private:
    std::shared_ptr<Core> core_;
};

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler handler) {
    on_second_instance_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::launch_options(LaunchOptions options) {
    options_ = std::move(options);
    return *this;
}
AppBuilder& AppBuilder::external_opener(ExternalOpener opener) {
    opener_ = std::move(opener);
    return *this;
}

DesktopResult<AppBuilder::Outcome> GtkApp::build(AppBuilder& b, AppContext context) {
    // The random generator (the page's token, the dispatcher key) would abort the process where it
    // cannot start; here the failure is a clear error instead.
    if (sodium_init() < 0)
        return DesktopError{"The random number generator cannot start."};
    if (!b.options_.automation) {
        // No inspector port unless automation was asked for explicitly.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    std::string identifier = context.identifier;
    bool single = static_cast<bool>(b.on_second_instance_);
    auto core = std::make_shared<Core>(
        std::move(context),
        Core::Parts{std::move(b.on_second_instance_), std::move(b.setup_),
                    std::move(b.invoke_handler_), b.options_, std::move(b.opener_)});
    if (single) {
        auto handed_over = gtk::guard_instance(core, identifier, b.options_.args);
        if (!handed_over.ok())
            return handed_over.error();
        if (handed_over.value())
            return AppBuilder::Outcome{};
    }
    // The window's class (WM_CLASS, and the application id on Wayland) is the identifier, which is
    // also the name of the installed desktop entry, so that desktops match the window to it. GTK's
    // start-up sets the class from the program name, so the class is set again after it.
    g_set_prgname(identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return DesktopError{"Cannot open a display."};
    }
    gdk_set_program_class(identifier.c_str());
    return AppBuilder::Outcome{std::unique_ptr<App>(new GtkApp(core))};
}

DesktopResult<AppBuilder::Outcome> AppBuilder::build(AppContext context) {
    return GtkApp::build(*this, std::move(context));
}

}  // namespace quorvane::desktop

// The desktop framework as the shell sees it: an application handle and its windows (abstract,
// so that tests can replace them), run events with an exit hold, and the builder that assembles
// and runs the GTK/WebKitGTK application.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "desktop/app_context.hpp"
#include "desktop/error.hpp"
#include "desktop/ipc.hpp"

namespace quorvane::desktop {

// A window of the application. Every request may come from any thread; it is carried out on the
// main thread. Each answers false (or an error) once the window has been destroyed.
class Window {
  public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual bool unminimize() = 0;
    virtual bool show() = 0;
    virtual bool set_focus() = 0;
    // Asks to close, as the title bar's close button does: held and handed to the page while it
    // listens to close requests, else the window is destroyed.
    virtual bool close() = 0;
    // Destroys the window at once; raises no close request. The last window's destruction raises
    // an exit request.
    virtual bool destroy() = 0;
};

enum class RunEventKind {
    Ready,          // the loop runs, the window exists and setup has returned
    ExitRequested,  // the last window was destroyed, or exit/restart was asked for
    Exit,           // the loop has ended; nothing can be held back any more
    Reopen,         // the platform asks to reopen the application (never raised on Linux)
};

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    std::optional<int> exit_code;  // ExitRequested: the status asked for; none for a closed window
    bool restart = false;          // ExitRequested: the request comes from restart()

    // ExitRequested only: keeps the application running.
    void prevent_exit() const {
        if (hold_)
            *hold_ = true;
    }

    bool* hold_ = nullptr;  // set by the framework
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;

    virtual const AppContext& context() const = 0;

    // Emits an event with a JSON payload to every listener of every window. From any thread;
    // events, answers and channel messages reach a page in the order they were produced.
    virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
    // The same, keeping the payload's key order as written (records sent to the page). The
    // default gives up the order; the application's own handle keeps it.
    virtual bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
        return emit(event, nlohmann::json(payload));
    }

    // The window with this label, or null once it has been destroyed. From any thread.
    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

    // Creates the configured window with this label again when it does not exist (its page loads
    // anew) and shows it; false when the configuration has no such window. From any thread.
    virtual bool create_window(std::string_view label) {
        (void)label;
        return false;
    }

    // Whether the page of any window listens to this event now. From any thread.
    virtual bool has_listener(std::string_view event) const {
        (void)event;
        return false;
    }

    // Waits until the page of some window listens to this event, at most until the deadline, and
    // answers whether one does. From any thread but the main one, where pages start listening.
    // The default cannot wait and answers at once.
    virtual bool wait_for_listener(std::string_view event,
                                   std::chrono::steady_clock::time_point deadline) {
        (void)deadline;
        return has_listener(event);
    }

    // Raises an exit request with this status; if nothing holds it back, the loop ends and run()
    // returns the status. From any thread.
    virtual void exit(int code) = 0;

    // Raises an exit request marked as a restart; if it passes, the process starts the running
    // executable anew with the same arguments. Called off the main thread it waits for the
    // request: it returns once the run-event handler holds it back, and never when it passes.
    // Called on the main thread it returns at once; the request is raised after it.
    virtual void restart() = 0;

    // Runs a task off the main thread, at once: a task never waits for another to free a thread.
    virtual void spawn(std::function<void()> task) = 0;

    // The per-user application data directory for the identifier (XDG data home); not created.
    virtual DesktopResult<std::filesystem::path> app_local_data_dir() const = 0;

    // Managed state, one value per type, registered once (a second registration is refused).
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(typeid(T)));
    }

  protected:
    virtual bool manage_any(std::type_index type, std::shared_ptr<void> value) = 0;
    virtual std::shared_ptr<void> state_any(std::type_index type) const = 0;
};

using SetupHook = std::function<void(const std::shared_ptr<AppHandle>&)>;
using RunEventHandler = std::function<void(const std::shared_ptr<AppHandle>&, const RunEvent&)>;
// A second launch's arguments and working directory, delivered on the main thread.
using SecondInstanceHandler =
    std::function<void(const std::shared_ptr<AppHandle>&, const std::vector<std::string>& args,
                       const std::string& cwd)>;
// Opens an outside address in the system browser; replaceable for tests.
using ExternalOpener = std::function<void(const std::string& uri)>;

// Switches read from the command line by the framework itself.
struct LaunchOptions {
    bool automation = false;  // "--automation": let WebKitWebDriver drive the window
    std::vector<std::string> args;
    // Only a test build honours "--automation": an installed application never opens its page to
    // remote control or developer tools, whatever it is started with.
    static LaunchOptions from_command_line(int argc, char** argv);
    // The same, with the choice of build made by the caller.
    static LaunchOptions from_command_line(int argc, char** argv, bool honour_automation);
};

inline constexpr std::string_view kAutomationSwitch = "--automation";

class App {
  public:
    virtual ~App() = default;
    // Runs the loop on the calling (main) thread until an exit request passes; returns the status.
    virtual int run(RunEventHandler on_run_event) = 0;
    virtual std::shared_ptr<AppHandle> handle() = 0;
};

class AppBuilder {
  public:
    AppBuilder& single_instance(SecondInstanceHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& invoke_handler(InvokeHandler handler);
    AppBuilder& launch_options(LaunchOptions options);
    AppBuilder& external_opener(ExternalOpener opener);

    // What build() ends in: the application to run, or none when this launch was handed over.
    struct Outcome {
        std::unique_ptr<App> app;  // null when handed over
        bool handed_over() const { return !app; }
    };

    // Initialises GTK and creates the configured windows. With a single-instance handler, a second
    // launch hands its arguments and working directory to the running instance instead, and the
    // caller then ends with 0. Fails when there is no display.
    DesktopResult<Outcome> build(AppContext context);

  private:
    friend class GtkApp;
    SecondInstanceHandler on_second_instance_;
    SetupHook setup_;
    InvokeHandler invoke_handler_;
    LaunchOptions options_;
    ExternalOpener opener_;
};

}  // namespace quorvane::desktop

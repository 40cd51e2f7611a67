// The framework on GTK 3 and WebKitGTK 4.1, as its files share it. Every GTK and WebKit call
// happens on the main thread; other threads reach it through the main queue (main_queue), so that
// answers, events and channel messages reach a page in the order they were produced. The files:
// the application handle, its run loop with exit and restart, the single-instance guard and the
// builder (gtk_app.cpp); a window, its signals and lifecycle (gtk_window.cpp); the web context
// with its data directories, scheme, downloads and automation (gtk_web_context.cpp); the page's
// calls and their answers (gtk_ipc.cpp). What the glue decides by lives in the display-free files
// beside them: page calls and what goes back into the page (page_message), where the view may go
// (navigation), the framework commands (framework_commands) and download names (download_target).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "desktop/app.hpp"
#include "desktop/asset_service.hpp"
#include "desktop/event_registry.hpp"
#include "desktop/main_queue.hpp"
#include "desktop/navigation.hpp"
#include "desktop/page_message.hpp"
#include "desktop/paths.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/task_pool.hpp"

namespace quorvane::desktop::gtk {

// A view's address; empty before it has one.
inline std::string_view view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// Whether this display's OpenGL is a software rasterizer; asked once.
bool software_gl();

class Core;

class GtkWindowImpl final : public Window, public Page {
  public:
    GtkWindowImpl(std::weak_ptr<Core> core, std::string label, std::string_view dispatch_key)
        : Page(std::move(label)),
          core_(std::move(core)),
          dispatch_body_(dispatch_body(dispatch_key)) {}

    std::string label() const override { return page_label(); }
    bool unminimize() override;
    bool show() override;
    bool set_focus() override;
    bool close() override;
    bool destroy() override;

    // Main thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string home_url;  // the configured page
    HomeKeeper home_keeper;

  protected:
    void dispatch(nlohmann::ordered_json batch) override;

  private:
    bool request(void (*action)(GtkWindowImpl&));

    std::weak_ptr<Core> core_;
    const std::string dispatch_body_;
};

class Core final : public AppHandle, public std::enable_shared_from_this<Core> {
  public:
    struct Parts {
        SecondInstanceHandler on_second_instance;
        SetupHook setup;
        InvokeHandler invoke_handler;
        LaunchOptions options;
        ExternalOpener opener;
    };
    Core(AppContext context, Parts parts);

    // AppHandle
    const AppContext& context() const override { return context_; }
    bool emit(std::string_view event, const nlohmann::json& payload) override;
    bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override;
    std::shared_ptr<Window> get_window(std::string_view label) override;
    bool create_window(std::string_view label) override;
    bool has_listener(std::string_view event) const override {
        return !events_.windows_listening(event).empty();
    }
    bool wait_for_listener(std::string_view event,
                           std::chrono::steady_clock::time_point deadline) override {
        return events_.wait_for_listener(event, deadline);
    }
    void exit(int code) override;
    void restart() override;
    void spawn(std::function<void()> task) override { pool_.spawn(std::move(task)); }
    DesktopResult<std::filesystem::path> app_local_data_dir() const override {
        return desktop::app_local_data_dir(context_.identifier);
    }

    // Runs `fn` on the main thread, after everything posted before it.
    void post(std::function<void()> fn) { queue_.post(std::move(fn)); }
    bool on_main_thread() const { return queue_.on_main_thread(); }
    MainQueue& queue() { return queue_; }
    EventRegistry& events() { return events_; }

    int run(RunEventHandler handler);
    void set_guard(std::unique_ptr<SingleInstanceGuard> guard) { guard_ = std::move(guard); }

    // Main-thread helpers used by the signal handlers.
    void create_window(const WindowConfig& config);
    void on_window_destroyed(GtkWindowImpl& window);
    bool on_close_request(GtkWindowImpl& window);
    void on_load_committed(GtkWindowImpl& window);
    void on_script_message(GtkWindowImpl& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void on_second_instance(const SecondLaunch& launch);
    enum class ExitOutcome { Held, Passed };
    ExitOutcome request_exit(std::optional<int> code, bool restart);
    void open_external(const std::string& uri) { opener_(uri); }
    void serve_asset(WebKitURISchemeRequest* request);
    void start_download(WebKitDownload* download);

  protected:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) override;
    std::shared_ptr<void> state_any(std::type_index type) const override;

  private:
    // Asks the main loop to drain the queue when it is next idle.
    void schedule_drain();
    // Answers through the message's reply: for a message the page bridge did not number.
    Responder make_responder(GtkWindowImpl& window, WebKitScriptMessageReply* reply,
                             JSCValue* value);
    // Answers in the page's batch, in order with its events and channel messages.
    Responder make_batch_responder(GtkWindowImpl& window, WebKitScriptMessageReply* reply,
                                   JSCValue* value, std::uint64_t number);
    Channel make_channel(GtkWindowImpl& window, std::uint32_t id);
    WebKitWebContext* web_context();
    // The look the page draws: as a test build's environment says, else as the display renders.
    Rendering rendering() const;
    WebKitUserContentManager* new_content_manager();
    void connect_signals(const std::shared_ptr<GtkWindowImpl>& impl,
                         WebKitUserContentManager* content);
    // Replaces the process with the running executable and the same arguments; returns on failure.
    void start_anew();

    AppContext context_;
    AssetService assets_;
    SecondInstanceHandler on_second_instance_;
    SetupHook setup_;
    InvokeHandler invoke_handler_;
    LaunchOptions options_;
    ExternalOpener opener_;
    const std::string token_ = random_hex(24);
    const std::string dispatch_key_ = "__dispatch_" + random_hex(8);

    TaskPool pool_;
    EventRegistry events_;
    MainQueue queue_;  // holds the windows, by label

    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;

    // Main thread only.
    WebKitWebContext* web_context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    RunEventHandler on_run_event_;
    bool exit_passed_ = false;
    int exit_status_ = 0;
    bool restart_ = false;
    std::unique_ptr<SingleInstanceGuard> guard_;
};

}  // namespace quorvane::desktop::gtk

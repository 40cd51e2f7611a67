// The framework on GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on the main thread;
// other threads reach it through one FIFO queue, so that answers, events and channel messages
// reach a page in the order they were produced. What the glue decides by lives in the display-free
// files beside it: page calls and what goes back into the page (page_message), where the view may
// go (navigation), the framework commands (framework_commands) and download names
// (download_target).
#include <epoxy/gl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/command_errors.hpp"
#include "base/random.hpp"
#include "desktop/app.hpp"
#include "desktop/asset_service.hpp"
#include "desktop/download_target.hpp"
#include "desktop/event_registry.hpp"
#include "desktop/framework_commands.hpp"
#include "desktop/gpu_device.hpp"
#include "desktop/input_order_gtk.hpp"
#include "desktop/generated/page_bridge_text.hpp"
#include "desktop/navigation.hpp"
#include "desktop/page_message.hpp"
#include "desktop/paths.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/task_pool.hpp"

namespace quorvane::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kMessageHandler[] = "quorvane";

// A view's address; empty before it has one.
std::string_view view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

void default_opener(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        g_printerr("quorvane: cannot open %s: %s\n", uri.c_str(), error->message);
        g_error_free(error);
    }
}

class Core;
class WindowCommands;

// A pending answer to the page: the WebKit reply object, released on the main thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    ~PendingReply() {
        if (reply)
            webkit_script_message_reply_unref(reply);
        if (context)
            g_object_unref(context);
    }
};

class GtkWindowImpl final : public Window {
  public:
    GtkWindowImpl(std::weak_ptr<Core> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}

    std::string label() const override { return label_; }
    bool unminimize() override;
    bool show() override;
    bool set_focus() override;
    bool close() override;
    bool destroy() override;

    // Main thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<nlohmann::ordered_json> batch;  // events and channel messages for one script call
    std::atomic<bool> alive{true};
    std::atomic<std::uint64_t> generation{0};  // the document now shown; bumped per load
    std::string home_url;                      // the configured page
    HomeKeeper home_keeper;

  private:
    bool request(void (*action)(GtkWindowImpl&));

    std::weak_ptr<Core> core_;
    std::string label_;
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
    bool emit(std::string_view event, const json& payload) override;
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
    DesktopResult<fs::path> app_local_data_dir() const override {
        return desktop::app_local_data_dir(context_.identifier);
    }

    // Runs `fn` on the main thread, after everything posted before it.
    void post(std::function<void()> fn);
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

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
    friend class WindowCommands;
    void drain();
    void deliver(GtkWindowImpl& window, nlohmann::ordered_json item);
    void flush_batch(GtkWindowImpl& window);
    void answer(GtkWindowImpl* window, std::uint64_t generation, PendingReply& reply,
                const std::optional<IpcAnswer>& answer);
    Responder make_responder(GtkWindowImpl& window, WebKitScriptMessageReply* reply,
                             JSCValue* value);
    Channel make_channel(GtkWindowImpl& window, std::uint32_t id);
    void send_to_channel(const std::string& label, std::uint64_t generation, std::uint32_t id,
                         nlohmann::ordered_json message);
    WebKitWebContext* web_context();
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
    const std::thread::id main_thread_ = std::this_thread::get_id();

    TaskPool pool_;
    EventRegistry events_;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    bool drain_scheduled_ = false;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;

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

// ---- Window requests --------------------------------------------------------------------------

bool GtkWindowImpl::request(void (*action)(GtkWindowImpl&)) {
    auto core = core_.lock();
    if (!core || !alive)
        return false;
    if (core->on_main_thread()) {
        action(*this);
        return true;
    }
    auto self = std::static_pointer_cast<GtkWindowImpl>(core->get_window(label_));
    if (!self)
        return false;
    core->post([self, action] {
        if (self->alive)
            action(*self);
    });
    return true;
}

bool GtkWindowImpl::unminimize() {
    return request([](GtkWindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
bool GtkWindowImpl::show() {
    return request([](GtkWindowImpl& w) { gtk_widget_show_all(w.window); });
}
bool GtkWindowImpl::set_focus() {
    return request([](GtkWindowImpl& w) {
        gtk_window_present(GTK_WINDOW(w.window));
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
}
bool GtkWindowImpl::close() {
    return request([](GtkWindowImpl& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}
bool GtkWindowImpl::destroy() {
    return request([](GtkWindowImpl& w) { gtk_widget_destroy(w.window); });
}

// ---- Signal trampolines ------------------------------------------------------------------------

struct WindowLink {
    std::weak_ptr<Core> core;
    std::weak_ptr<GtkWindowImpl> window;
};

void free_link(gpointer data, GClosure*) {
    delete static_cast<WindowLink*>(data);
}

template <class F>
auto with_link(gpointer data, F&& f) {
    auto* link = static_cast<WindowLink*>(data);
    auto core = link->core.lock();
    auto window = link->window.lock();
    using R = decltype(f(*core, *window));
    if (!core || !window)
        return R{};
    return f(*core, *window);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    return with_link(data, [](Core& c, GtkWindowImpl& w) { return c.on_close_request(w); });
}

void on_view_close(WebKitWebView*, gpointer data) {
    with_link(data, [](Core& c, GtkWindowImpl& w) {
        if (!c.on_close_request(w))
            gtk_widget_destroy(w.window);
        return 0;
    });
}

void on_destroy(GtkWidget*, gpointer data) {
    with_link(data, [](Core& c, GtkWindowImpl& w) {
        c.on_window_destroyed(w);
        return 0;
    });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    with_link(data, [](Core& c, GtkWindowImpl& w) {
        c.on_load_committed(w);
        return 0;
    });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    return with_link(data, [&](Core& c, GtkWindowImpl&) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        switch (decide_navigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                  webkit_navigation_action_is_user_gesture(action))) {
            case Navigation::Load:
                return FALSE;
            case Navigation::OpenOutside:
                c.open_external(uri);
                break;
            case Navigation::Refuse:
                break;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    });
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    with_link(data, [&](Core& c, GtkWindowImpl&) {
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (decide_navigation(uri, true, false) == Navigation::OpenOutside)
            c.open_external(uri);
        return 0;
    });
    return nullptr;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && is_app_uri(view_uri(view))) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

gboolean on_script_message_signal(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data);

struct ContextLink {
    std::weak_ptr<Core> core;
};

void free_context_link(gpointer data, GClosure*) {
    delete static_cast<ContextLink*>(data);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data);

// WebKitWebDriver drives the application's own window, never a new one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

// ---- Core -------------------------------------------------------------------------------------

Core::Core(AppContext context, Parts parts)
    : context_(std::move(context)),
      assets_(*context_.assets, context_.policy),
      on_second_instance_(std::move(parts.on_second_instance)),
      setup_(std::move(parts.setup)),
      invoke_handler_(std::move(parts.invoke_handler)),
      options_(std::move(parts.options)),
      opener_(parts.opener ? std::move(parts.opener) : ExternalOpener(default_opener)) {}

void Core::post(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    if (drain_scheduled_)
        return;
    drain_scheduled_ = true;
    auto* weak = new std::weak_ptr<Core>(weak_from_this());
    // Always deferred: invoking on the main thread would drain at once, under queue_mutex_.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock())
                core->drain();
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
}

void Core::drain() {
    for (;;) {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) {
                drain_scheduled_ = false;
                break;
            }
            work.swap(queue_);
        }
        for (auto& fn : work)
            fn();
    }
    std::vector<std::shared_ptr<GtkWindowImpl>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, window] : windows_)
            windows.push_back(window);
    }
    for (auto& window : windows)
        flush_batch(*window);
}

void Core::deliver(GtkWindowImpl& window, nlohmann::ordered_json item) {
    window.batch.push_back(std::move(item));
    // Items delivered outside a drain (signal handlers) go out on the next drain.
    if (on_main_thread())
        post([] {});
}

void Core::flush_batch(GtkWindowImpl& window) {
    if (window.batch.empty() || !window.alive) {
        window.batch.clear();
        return;
    }
    auto batch = nlohmann::ordered_json::array();
    for (auto& item : window.batch)
        batch.push_back(std::move(item));
    window.batch.clear();
    std::string script = dispatch_script(dispatch_key_, batch);
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

bool Core::emit(std::string_view event, const json& payload) {
    return emit_ordered(event, nlohmann::ordered_json(payload));
}

bool Core::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!valid_event_name(event))
        return false;
    post([this, event = std::string(event), payload] {
        for (const auto& label : events_.windows_listening(event)) {
            std::shared_ptr<GtkWindowImpl> window;
            {
                std::lock_guard lock(windows_mutex_);
                auto it = windows_.find(label);
                if (it != windows_.end())
                    window = it->second;
            }
            if (window)
                deliver(*window, event_item(event, payload));
        }
    });
    return true;
}

std::shared_ptr<Window> Core::get_window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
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

// ---- Windows ----------------------------------------------------------------------------------

// Whether this display's OpenGL is a software rasterizer (no GPU, as under Xvfb or in a virtual
// machine without 3D). There, compositing the page's layers with GL redoes every blur and shadow
// on the CPU at each frame: a page with a blurred full-window layer over anything that moves gets
// about one frame a second. The web view then paints without GL, only what changed. With a GPU the
// web view keeps accelerated compositing. Asked once, on a window of its own: a GL context on the
// application's window would make GDK draw that window with GL. Without a GPU device node the
// answer is known without a context, whose creation holds the first paint by some 60 ms.
bool software_gl() {
    static const bool software = [] {
        if (!gpu_device_present())
            return true;
        GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_widget_realize(probe);
        GError* error = nullptr;
        GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
        std::string renderer;
        bool usable = context && gdk_gl_context_realize(context, &error);
        if (usable) {
            gdk_gl_context_make_current(context);
            if (const GLubyte* name = glGetString(GL_RENDERER))
                renderer = reinterpret_cast<const char*>(name);
            gdk_gl_context_clear_current();
        }
        g_clear_error(&error);
        if (context)
            g_object_unref(context);
        gtk_widget_destroy(probe);
        if (!usable)
            return true;  // no usable OpenGL at all: nothing to accelerate with
        for (const char* rasterizer : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"}) {
            if (renderer.find(rasterizer) != std::string::npos)
                return true;
        }
        return false;
    }();
    return software;
}

WebKitWebContext* Core::web_context() {
    if (web_context_)
        return web_context_;
    auto data_dir = app_local_data_dir();
    fs::path app_dir = data_dir.ok() ? data_dir.value() : temp_dir() / "Quorvane";
    fs::path base = app_dir / "webview";
    // Local storage holds the user's places: every directory on the way is this user's alone.
    // Where that cannot be, nothing is kept on disk rather than kept where others may read it.
    bool kept = true;
    for (const fs::path& dir : {app_dir, base, base / "data", base / "cache"})
        kept = kept && make_private_dir(dir).ok();
    WebKitWebsiteDataManager* manager =
        kept ? webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                               "base-cache-directory", (base / "cache").c_str(),
                                               nullptr)
             : webkit_website_data_manager_new_ephemeral();
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The smallest model that keeps a resource nobody uses yet: the entry document preloads the
    // typeface, and under the viewer model (no such resources kept) the preloaded file was dropped
    // at once and fetched again when the first render asked for it, about 70 ms later.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);

    webkit_web_context_register_uri_scheme(
        web_context_, kAppScheme.data(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
            if (core) {
                core->serve_asset(request);
            } else {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closing");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
        },
        new std::weak_ptr<Core>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context_), kAppScheme.data());

    g_signal_connect_data(
        web_context_, "download-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            if (auto core = static_cast<ContextLink*>(data)->core.lock())
                core->start_download(download);
        })),
        new ContextLink{weak_from_this()}, free_context_link, GConnectFlags(0));

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect_data(web_context_, "automation-started", G_CALLBACK(on_automation_started),
                              new ContextLink{weak_from_this()}, free_context_link,
                              GConnectFlags(0));
    }

    return web_context_;
}

void Core::create_window(const WindowConfig& config) {
    auto impl = std::make_shared<GtkWindowImpl>(weak_from_this(), config.label);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
    if (config.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (!context_.icon.rgba.empty()) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(
            context_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, context_.icon.width,
            context_.icon.height, context_.icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* content = new_content_manager();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (software_gl()) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    keep_input_order(WEBKIT_WEB_VIEW(view));
    // The page can never make the content smaller than the configured minimum.
    gtk_widget_set_size_request(view, config.min_width, config.min_height);
    gtk_container_add(GTK_CONTAINER(window), view);

    impl->window = window;
    impl->view = WEBKIT_WEB_VIEW(view);
    {
        std::lock_guard lock(windows_mutex_);
        windows_[config.label] = impl;
    }
    connect_signals(impl, content);
    g_object_unref(content);

    impl->home_url = std::string(kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), impl->home_url.c_str());
    if (config.visible)
        gtk_widget_show_all(window);
}

// The page bridge and the settings a test build gives the page, injected into the application's
// own documents only, and the message handler the bridge calls.
WebKitUserContentManager* Core::new_content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allowed = std::string(kAppOrigin) + "/*";
    const gchar* allow[] = {allowed.c_str(), nullptr};
    for (const std::string& source :
         {page_bridge_script(generated::kPageBridgeJs, token_, dispatch_key_),
          service_origins_script(context_.page_service_origins)}) {
        if (source.empty())
            continue;
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    return content;
}

void Core::connect_signals(const std::shared_ptr<GtkWindowImpl>& impl,
                           WebKitUserContentManager* content) {
    auto link = [&] { return new WindowLink{weak_from_this(), impl}; };
    auto connect = [&](gpointer instance, const char* signal, GCallback handler) {
        g_signal_connect_data(instance, signal, handler, link(), free_link, GConnectFlags(0));
    };
    connect(impl->window, "delete-event", G_CALLBACK(on_delete_event));
    connect(impl->window, "destroy", G_CALLBACK(on_destroy));
    connect(impl->view, "close", G_CALLBACK(on_view_close));
    connect(impl->view, "load-changed", G_CALLBACK(on_load_changed));
    connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(impl->view, "create", G_CALLBACK(on_create));
    connect(content, "script-message-with-reply-received::quorvane",
            G_CALLBACK(on_script_message_signal));
    g_signal_connect(impl->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

bool Core::on_close_request(GtkWindowImpl& window) {
    if (exit_passed_)
        return FALSE;
    if (!events_.has_listener(window.label(), kCloseRequestedEvent))
        return FALSE;
    deliver(window, event_item(kCloseRequestedEvent, window.label()));
    return TRUE;  // held: the page decides
}

void Core::on_window_destroyed(GtkWindowImpl& window) {
    window.alive = false;
    window.batch.clear();
    events_.reset_window(window.label());
    bool last = false;
    {
        std::lock_guard lock(windows_mutex_);
        windows_.erase(window.label());
        last = windows_.empty();
    }
    if (last)
        request_exit(std::nullopt, false);
}

void Core::on_load_committed(GtkWindowImpl& window) {
    window.generation++;
    window.batch.clear();
    events_.reset_window(window.label());
    if (window.home_keeper.send_home(view_uri(window.view)))
        webkit_web_view_load_uri(window.view, window.home_url.c_str());
}

// ---- IPC --------------------------------------------------------------------------------------

gboolean on_script_message_signal(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    return with_link(data, [&](Core& c, GtkWindowImpl& w) -> gboolean {
        c.on_script_message(w, value, reply);
        return TRUE;
    });
}

Responder Core::make_responder(GtkWindowImpl& window, WebKitScriptMessageReply* reply,
                               JSCValue* value) {
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    std::weak_ptr<Core> weak = weak_from_this();
    std::string label = window.label();
    std::uint64_t generation = window.generation;
    return Responder([weak, label, generation, pending](std::optional<IpcAnswer> answer) {
        auto core = weak.lock();
        if (!core)
            return;
        // On the main thread the answer leaves at once, after what this page already has pending;
        // from elsewhere it joins the queue behind what was produced before it.
        if (core->on_main_thread()) {
            auto window = std::static_pointer_cast<GtkWindowImpl>(core->get_window(label));
            core->answer(window.get(), generation, *pending, answer);
            return;
        }
        core->post([core, label, generation, pending, answer = std::move(answer)]() mutable {
            auto window = std::static_pointer_cast<GtkWindowImpl>(core->get_window(label));
            core->answer(window.get(), generation, *pending, answer);
        });
    });
}

void Core::answer(GtkWindowImpl* window, std::uint64_t generation, PendingReply& reply,
                  const std::optional<IpcAnswer>& answer) {
    // Whatever the backend produced for this page before the answer goes out first.
    if (window && window->generation == generation)
        flush_batch(*window);
    JSCValue* result = jsc_value_new_string(reply.context, answer_text(answer).c_str());
    webkit_script_message_reply_return_value(reply.reply, result);
    g_object_unref(result);
}

void Core::send_to_channel(const std::string& label, std::uint64_t generation, std::uint32_t id,
                           nlohmann::ordered_json message) {
    auto window = std::static_pointer_cast<GtkWindowImpl>(get_window(label));
    if (!window || window->generation != generation)
        return;
    deliver(*window, channel_item(id, std::move(message)));
}

// ---- Framework commands -----------------------------------------------------------------------

// The framework commands' view of the application and of the window whose page called.
class WindowCommands final : public FrameworkHost {
  public:
    WindowCommands(Core& core, GtkWindowImpl& window) : core_(core), window_(window) {}

    const AppContext& context() const override { return core_.context_; }

    void listen(const std::string& event, Responder responder) override {
        auto boxed = std::make_shared<Responder>(std::move(responder));
        core_.post([&core = core_, boxed, label = window_.label(), event] {
            boxed->resolve(core.events_.listen(label, event));
        });
    }

    void unlisten(const std::string& event, std::uint64_t id) override {
        core_.events_.unlisten(window_.label(), event, id);
    }

    void emit(const std::string& event, const json& payload) override {
        core_.emit(event, payload);
    }

    void emit_to(const std::string& label, const std::string& event,
                 const json& payload) override {
        core_.post([&core = core_, label, event, payload] {
            auto window = std::static_pointer_cast<GtkWindowImpl>(core.get_window(label));
            if (window && core.events_.has_listener(label, event))
                core.deliver(*window, event_item(event, payload));
        });
    }

    WindowFacts window_facts() override {
        GtkWindow* gtk = GTK_WINDOW(window_.window);
        GdkWindow* gdk = gtk_widget_get_window(window_.window);
        GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        WindowFacts facts;
        gtk_window_get_size(gtk, &facts.width, &facts.height);
        gtk_window_get_position(gtk, &facts.x, &facts.y);
        facts.scale_factor = gtk_widget_get_scale_factor(window_.window);
        const char* title = gtk_window_get_title(gtk);
        facts.title = title ? title : "";
        facts.visible = gtk_widget_get_visible(window_.window);
        facts.focused = gtk_window_is_active(gtk);
        facts.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        facts.maximized = gtk_window_is_maximized(gtk);
        facts.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        facts.resizable = gtk_window_get_resizable(gtk);
        facts.decorated = gtk_window_get_decorated(gtk);
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        facts.dark_theme = dark;
        return facts;
    }

    void toggle_maximize() override {
        GtkWindow* gtk = GTK_WINDOW(window_.window);
        if (gtk_window_is_maximized(gtk)) {
            gtk_window_unmaximize(gtk);
        } else {
            gtk_window_maximize(gtk);
        }
    }

    void destroy_window() override {
        std::weak_ptr<GtkWindowImpl> target =
            std::static_pointer_cast<GtkWindowImpl>(core_.get_window(window_.label()));
        core_.post([target] {
            if (auto w = target.lock(); w && w->alive)
                gtk_widget_destroy(w->window);
        });
    }

  private:
    Core& core_;
    GtkWindowImpl& window_;
};

void Core::on_script_message(GtkWindowImpl& window, JSCValue* value,
                             WebKitScriptMessageReply* reply) {
    Responder responder = make_responder(window, reply, value);
    // Only the application's own documents may talk to the backend.
    if (!is_app_uri(view_uri(window.view))) {
        responder.reject(std::string(kPageMayNotCall));
        return;
    }
    char* text = jsc_value_to_string(value);
    auto call = read_page_call(text ? text : "", token_);
    g_free(text);
    if (!call.ok()) {
        responder.reject(std::move(call.error().message));
        return;
    }

    IpcRequest request;
    request.command = std::move(call.value().command);
    request.window_label = window.label();
    request.args = std::move(call.value().args);
    for (std::uint32_t id : call.value().channels)
        request.channels.emplace(id, make_channel(window, id));
    request.responder = std::move(responder);

    if (request.command.starts_with(kFrameworkCommandPrefix)) {
        if (auto refusal = context_.capability.check(request.command, window.label(), true)) {
            request.responder.reject(*refusal);
            return;
        }
        WindowCommands host(*this, window);
        if (!run_framework_command(host, request))
            request.responder.reject(command_not_found_text(request.command));
        return;
    }
    if (!invoke_handler_ || !invoke_handler_(shared_from_this(), request)) {
        request.responder.reject(command_not_found_text(request.command));
    }
}

Channel Core::make_channel(GtkWindowImpl& window, std::uint32_t id) {
    // Bound to the document that passed it: a message for a page that has since been replaced
    // goes nowhere.
    std::weak_ptr<Core> weak = weak_from_this();
    std::string label = window.label();
    std::uint64_t generation = window.generation;
    return Channel(id, [weak, label, generation, id](const nlohmann::ordered_json& m) {
        auto core = weak.lock();
        if (!core)
            return false;
        auto window = std::static_pointer_cast<GtkWindowImpl>(core->get_window(label));
        if (!window || window->generation != generation)
            return false;
        core->post([core, label, generation, id, m] {
            core->send_to_channel(label, generation, id, m);
        });
        return true;
    });
}

// ---- Assets and downloads ---------------------------------------------------------------------

void Core::serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    DesktopResult<AssetResponse> served = DesktopError{"Only quorvane://localhost/ is served."};
    if (uri && is_app_uri(uri))
        served = assets_.serve(webkit_uri_scheme_request_get_path(request));
    if (!served.ok()) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    AssetResponse& asset = served.value();
    gsize size = asset.body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(asset.body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset.mime_type.c_str());
    if (asset.content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    asset.content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// One download: where the web view writes it, and whether it failed ("finished" follows
// "failed" too). Kept on the download object.
struct DownloadInProgress {
    fs::path dir;
    std::string suggested;
    std::optional<StagedDownload> staged;
    bool failed = false;

    static DownloadInProgress& of(WebKitDownload* download) {
        return *static_cast<DownloadInProgress*>(
            g_object_get_data(G_OBJECT(download), "quorvane-download"));
    }
};

void Core::start_download(WebKitDownload* download) {
    g_object_set_data_full(G_OBJECT(download), "quorvane-download", new DownloadInProgress,
                           [](gpointer data) { delete static_cast<DownloadInProgress*>(data); });
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK((+[](WebKitDownload* download, const gchar* suggested, gpointer) -> gboolean {
            DownloadInProgress& state = DownloadInProgress::of(download);
            state.suggested = suggested ? suggested : "";
            auto dir = download_dir();
            if (dir.ok()) {
                std::error_code ignored;
                fs::create_directories(dir.value(), ignored);
                state.dir = dir.value();
                if (auto staged = stage_download(state.dir, state.suggested); staged.ok())
                    state.staged = staged.value();
            }
            if (!state.staged) {
                webkit_download_cancel(download);
                return TRUE;
            }
            gchar* uri = g_filename_to_uri(state.staged->file.c_str(), nullptr, nullptr);
            webkit_download_set_destination(download, uri);
            g_free(uri);
            return TRUE;
        })),
        nullptr);
    g_signal_connect(download, "failed",
                     G_CALLBACK((+[](WebKitDownload* download, GError*, gpointer) {
                         DownloadInProgress::of(download).failed = true;
                     })),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK((+[](WebKitDownload* download, gpointer) {
                         DownloadInProgress& state = DownloadInProgress::of(download);
                         if (!state.staged)
                             return;
                         if (state.failed)
                             discard_download(*state.staged);
                         else
                             (void)place_download(*state.staged, state.dir, state.suggested);
                         state.staged.reset();
                     })),
                     nullptr);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto core = static_cast<ContextLink*>(data)->core.lock();
    auto window =
        core ? std::static_pointer_cast<GtkWindowImpl>(core->get_window("main")) : nullptr;
    return window ? window->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto core = static_cast<ContextLink*>(data)->core.lock();
    if (!core)
        return;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->context().product_name.c_str());
    const auto& v = core->context().package.semver;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect_data(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                          new ContextLink{core}, free_context_link, GConnectFlags(0));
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

// ---- Public entry points ----------------------------------------------------------------------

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
    // The page's token and dispatcher key are drawn from libsodium's generator.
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
        auto handed_over = guard_instance(core, identifier, b.options_.args);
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

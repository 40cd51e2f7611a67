// A window of the application: its requests from any thread, the signals of its widgets and its
// lifecycle from creation to destruction.
#include "desktop/gtk_core.hpp"
#include "desktop/input_order_gtk.hpp"
#include "desktop/page_message.hpp"

namespace quorvane::desktop::gtk {

// ---- Window requests --------------------------------------------------------------------------

bool GtkWindowImpl::request(void (*action)(GtkWindowImpl&)) {
    // Runs the action at once on the main thread and posts it from any other, since GTK may be
    // called from one thread only. True means run or queued, not that the window changed.
    auto core = core_.lock();
    if (!core || !alive())
        return false;
    if (core->on_main_thread()) {
        action(*this);
        return true;
    }
    // The posted closure needs an owner, not a bare this, which could be freed before the main
    // thread gets to it.
    auto self = std::static_pointer_cast<GtkWindowImpl>(core->get_window(label()));
    if (!self)
        return false;
    core->post([self, action] {
        // Asked again here: the window may have been destroyed between the post and this turn. The
        // shared pointer keeps the C++ object, not its widgets.
        if (self->alive())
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
    // Goes through "delete-event", so a listening page can hold it; destroy() below skips that
    // question and goes straight to "destroy".
    return request([](GtkWindowImpl& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}
bool GtkWindowImpl::destroy() {
    return request([](GtkWindowImpl& w) { gtk_widget_destroy(w.window); });
}

void GtkWindowImpl::dispatch(nlohmann::ordered_json batch) {
    // The batch travels as an argument of one unchanging function body, never inside a script's
    // text. Calls run in the order they were made, as evaluated scripts do.
    const std::string text = script_json(batch);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(text.c_str()));
    // The call does not take the arguments: they stay ours to drop once it is made. Left
    // floating, every batch stayed in this process for good, serialised.
    GVariant* const args = g_variant_ref_sink(g_variant_dict_end(&arguments));
    // The -1 says the body ends at its NUL. Without a callback, nothing here learns the call's
    // result or a script error.
    webkit_web_view_call_async_javascript_function(view, dispatch_body_.c_str(), -1, args, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(args);
}

// ---- Signal trampolines ------------------------------------------------------------------------

namespace {

// Signal data that keeps neither object alive, so a handler still connected cannot prolong the
// core or the window.
struct WindowLink {
    std::weak_ptr<Core> core;
    std::weak_ptr<GtkWindowImpl> window;
};

void free_link(gpointer data, GClosure*) {
    delete static_cast<WindowLink*>(data);
}

// Locks both links for the length of the call, so f may destroy the widget while its window object
// stays valid. If either is gone the answer is a zero R, which is FALSE for a gboolean handler:
// the signal goes on as if unhandled. Callers with nothing to answer return 0 to give R a value
// type.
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
    // TRUE stops GTK's default, which would destroy the window; FALSE lets it happen.
    return with_link(data, [](Core& c, GtkWindowImpl& w) { return c.on_close_request(w); });
}

void on_view_close(WebKitWebView*, gpointer data) {
    with_link(data, [](Core& c, GtkWindowImpl& w) {
        // A page's own window.close() has no default that destroys the toplevel, so that is done
        // here unless the close is held.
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
    // Commit is when the new document replaces the old one; at earlier stages the old page is
    // still in place.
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
            // A type the view cannot display becomes a download, which then arrives at the
            // context's "download-started" handler. FALSE leaves the others to WebKit's default.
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
        // Reached by both OpenOutside and Refuse: either way the view stays on its present
        // document.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    });
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    with_link(data, [&](Core& c, GtkWindowImpl&) {
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Treated as a new window without a user gesture, whatever the action says.
        if (decide_navigation(uri, true, false) == Navigation::OpenOutside)
            c.open_external(uri);
        return 0;
    });
    // Null tells WebKit that no view was made, so the page gets no second window.
    return nullptr;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // The clipboard is granted only while the view shows an application address; every other kind
    // of request is denied. TRUE marks the request as answered.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && is_app_uri(view_uri(view))) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

gboolean on_script_message_signal(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    return with_link(data, [&](Core& c, GtkWindowImpl& w) -> gboolean {
        c.on_script_message(w, value, reply);
        return TRUE;
    });
}

}  // namespace

// ---- Lifecycle --------------------------------------------------------------------------------

void Core::create_window(const WindowConfig& config) {
    auto impl = std::make_shared<GtkWindowImpl>(weak_from_this(), config.label, dispatch_key_);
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
        // The pixbuf wraps the icon's bytes without copying them, so they must stay in place while
        // it is in use. A row is four bytes a pixel: 32 pixels wide gives a stride of 128.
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
    // The context and content manager can be given only at construction. The new view's reference
    // is floating; the window takes it over when the view is added.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // Must precede the load below: it adds a script that counts keys from a document's start.
    keep_input_order(WEBKIT_WEB_VIEW(view));
    // The page can never make the content smaller than the configured minimum.
    gtk_widget_set_size_request(view, config.min_width, config.min_height);
    gtk_container_add(GTK_CONTAINER(window), view);

    impl->window = window;
    impl->view = WEBKIT_WEB_VIEW(view);
    // Queued before the signals are connected and the load starts, because the commit handler
    // reports this page to the queue.
    queue_.add_page(impl);
    connect_signals(impl, content);
    g_object_unref(content);

    impl->home_url = std::string(kAppOrigin) + "/" + config.url;
    // Loads even when the window is configured hidden, so a later show() finds the page under way.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), impl->home_url.c_str());
    if (config.visible)
        gtk_widget_show_all(window);
}

void Core::connect_signals(const std::shared_ptr<GtkWindowImpl>& impl,
                           WebKitUserContentManager* content) {
    // A fresh link for each connection: every closure deletes its own, and a shared one would be
    // freed twice.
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
    // The detail after the colons must equal the handler name registered on the content manager,
    // or no message arrives.
    connect(content, "script-message-with-reply-received::quorvane",
            G_CALLBACK(on_script_message_signal));
    g_signal_connect(impl->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

bool Core::on_close_request(GtkWindowImpl& window) {
    // Once the exit has passed, no page may hold its window open.
    if (exit_passed_)
        return FALSE;
    // With no listener nobody could answer, and a held window would never close.
    if (!events_.has_listener(window.label(), kCloseRequestedEvent))
        return FALSE;
    queue_.deliver(window, event_item(kCloseRequestedEvent, window.label()));
    return TRUE;  // held: the page decides
}

void Core::on_window_destroyed(GtkWindowImpl& window) {
    bool last = queue_.page_closed(window);
    // Listeners go before the exit request, so none remain registered under a closed window's
    // label.
    events_.reset_window(window.label());
    if (last)
        request_exit(std::nullopt, false);
}

void Core::on_load_committed(GtkWindowImpl& window) {
    queue_.page_loaded(window);
    // The old document's listeners went with it. Left registered, they would make on_close_request
    // hold the window for a page that no longer listens.
    events_.reset_window(window.label());
    // The load started here commits in its turn and passes through this method again.
    if (window.home_keeper.send_home(view_uri(window.view)))
        webkit_web_view_load_uri(window.view, window.home_url.c_str());
}

}  // namespace quorvane::desktop::gtk

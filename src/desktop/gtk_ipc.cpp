// The page's calls: read from the script message, run as a framework command or handed to the
// application's handler, and answered through the main queue behind what the page is owed.
#include "base/command_errors.hpp"
#include "desktop/framework_commands.hpp"
#include "desktop/gtk_core.hpp"
#include "desktop/page_message.hpp"

namespace quorvane::desktop::gtk {
using nlohmann::json;

namespace {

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

// The framework commands' view of the application and of the window whose page called.
class WindowCommands final : public FrameworkHost {
  public:
    WindowCommands(Core& core, GtkWindowImpl& window) : core_(core), window_(window) {}

    const AppContext& context() const override { return core_.context(); }

    void listen(const std::string& event, Responder responder) override {
        auto boxed = std::make_shared<Responder>(std::move(responder));
        core_.post([&core = core_, boxed, label = window_.label(), event] {
            boxed->resolve(core.events().listen(label, event));
        });
    }

    void unlisten(const std::string& event, std::uint64_t id) override {
        core_.events().unlisten(window_.label(), event, id);
    }

    void emit(const std::string& event, const json& payload) override {
        core_.emit(event, payload);
    }

    void emit_to(const std::string& label, const std::string& event, const json& payload) override {
        core_.queue().emit_to(label, event, payload);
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
            if (auto w = target.lock(); w && w->alive())
                gtk_widget_destroy(w->window);
        });
    }

  private:
    Core& core_;
    GtkWindowImpl& window_;
};

}  // namespace

void Core::on_script_message(GtkWindowImpl& window, JSCValue* value,
                             WebKitScriptMessageReply* reply) {
    // Only the application's own documents may talk to the backend.
    if (!is_app_uri(view_uri(window.view))) {
        make_responder(window, reply, value).reject(std::string(kPageMayNotCall));
        return;
    }
    char* text = jsc_value_to_string(value);
    auto call = read_page_call(text ? text : "", token_);
    g_free(text);
    if (!call.ok()) {
        make_responder(window, reply, value).reject(std::move(call.error().message));
        return;
    }
    Responder responder = call.value().number
                              ? make_batch_responder(window, reply, value, *call.value().number)
                              : make_responder(window, reply, value);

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

Responder Core::make_responder(GtkWindowImpl& window, WebKitScriptMessageReply* reply,
                               JSCValue* value) {
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    std::weak_ptr<Core> weak = weak_from_this();
    std::string label = window.label();
    std::uint64_t generation = window.generation();
    return Responder([weak, label, generation, pending](std::optional<IpcAnswer> answer) {
        auto core = weak.lock();
        if (!core)
            return;
        // The answer holds the application until it has left: the reply object is released on
        // the main thread, never by whichever thread drops the last handle.
        core->queue_.answer(label, generation, [core, pending, answer = std::move(answer)] {
            JSCValue* result = jsc_value_new_string(pending->context, answer_text(answer).c_str());
            webkit_script_message_reply_return_value(pending->reply, result);
            g_object_unref(result);
        });
    });
}

Responder Core::make_batch_responder(GtkWindowImpl& window, WebKitScriptMessageReply* reply,
                                     JSCValue* value, std::uint64_t number) {
    // The message's reply goes at once, empty: WebKit delivers a reply behind script calls made
    // after it, so an answer sent that way would reach the page after events produced later.
    JSCValue* empty = jsc_value_new_string(jsc_value_get_context(value), "");
    webkit_script_message_reply_return_value(reply, empty);
    g_object_unref(empty);
    std::weak_ptr<Core> weak = weak_from_this();
    std::string label = window.label();
    std::uint64_t generation = window.generation();
    return Responder([weak, label, generation, number](const std::optional<IpcAnswer>& answer) {
        auto core = weak.lock();
        if (!core)
            return;
        core->queue_.answer(
            label, generation,
            [weak, label, generation, number, text = answer_text(answer)]() mutable {
                auto core = weak.lock();
                if (!core)
                    return;
                auto page = core->queue_.page(label);
                if (!page || page->generation() != generation)
                    return;
                core->queue_.deliver(*page, answer_item(number, std::move(text)));
                core->queue_.flush(*page);
            });
    });
}

Channel Core::make_channel(GtkWindowImpl& window, std::uint32_t id) {
    // Bound to the document that passed it: a message for a page that has since been replaced
    // goes nowhere.
    std::weak_ptr<Core> weak = weak_from_this();
    std::string label = window.label();
    std::uint64_t generation = window.generation();
    return Channel(id, [weak, label, generation, id](const nlohmann::ordered_json& m) {
        auto core = weak.lock();
        return core && core->queue_.send_to_channel(label, generation, id, m);
    });
}

}  // namespace quorvane::desktop::gtk

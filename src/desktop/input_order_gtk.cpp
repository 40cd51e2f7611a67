#include "desktop/input_order_gtk.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <vector>

#include "desktop/input_order.hpp"

namespace quorvane::desktop {

namespace {

// The page's count lives in a script world of its own, out of reach of the page's scripts. Only
// events the user gave are counted, as the view hands them on: one per key press or release.
constexpr char kWorld[] = "quorvane-input-order";
constexpr char kCounter[] = R"JS((() => {
  let handled = 0;
  const count = (event) => { if (event.isTrusted) handled += 1; };
  addEventListener("keydown", count, true);
  addEventListener("keyup", count, true);
  globalThis.__keysHandled = () => handled;
})();)JS";
constexpr char kAsk[] = "typeof __keysHandled === 'function' ? __keysHandled() : -1";
// How often the page is asked while a press waits; each answer also releases at once.
constexpr guint kPollMs = 5;

struct Gate {
    WebKitWebView* view = nullptr;  // the gate is the view's object data: it never outlives it
    InputOrder order;
    std::map<std::uint64_t, GdkEvent*> held;
    std::uint64_t next_id = 1;
    bool replaying = false;
    bool asking = false;
    guint timer = 0;
    GCancellable* cancel = g_cancellable_new();

    ~Gate() {
        for (std::uint64_t id : order.drop())
            forget(id);
        if (timer)
            g_source_remove(timer);
        g_cancellable_cancel(cancel);
        g_object_unref(cancel);
    }
    void forget(std::uint64_t id) {
        if (auto found = held.find(id); found != held.end()) {
            gdk_event_free(found->second);
            held.erase(found);
        }
    }
};

InputOrder::Kind kind_of(const GdkEvent* event) {
    switch (event->type) {
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
            return InputOrder::Kind::key;
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
            return InputOrder::Kind::press;
        default:
            return InputOrder::Kind::other;
    }
}

bool multi_press(const GdkEvent* event) {
    return event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
}

void ask(Gate& gate);

// Hands the view every held event that may go on now, as it would have had them.
void pump(Gate& gate) {
    std::vector<std::uint64_t> ids = gate.order.release(InputOrder::Clock::now());
    gate.replaying = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        GdkEvent* event = gate.held[ids[i]];
        // The view takes a double or triple click's own event in place of the plain press just
        // before it (it looks for it in the display's queue, where held events no longer are).
        bool superseded = event->type == GDK_BUTTON_PRESS && i + 1 < ids.size() &&
                          multi_press(gate.held[ids[i + 1]]);
        if (!superseded && gtk_widget_get_realized(GTK_WIDGET(gate.view)))
            gtk_widget_event(GTK_WIDGET(gate.view), event);
        gate.forget(ids[i]);
    }
    gate.replaying = false;
    if (gate.order.waiting() && !gate.timer) {
        gate.timer = g_timeout_add(
            kPollMs,
            [](gpointer data) -> gboolean {
                auto& gate = *static_cast<Gate*>(data);
                pump(gate);
                if (gate.order.waiting()) {
                    ask(gate);
                    return G_SOURCE_CONTINUE;
                }
                gate.timer = 0;
                return G_SOURCE_REMOVE;
            },
            &gate);
    }
}

void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;  // the view is going: the gate is gone
    }
    auto& gate = *static_cast<Gate*>(data);
    gate.asking = false;
    double handled = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
    if (handled >= 0)
        gate.order.page_answered(static_cast<std::uint64_t>(handled), InputOrder::Clock::now());
    else
        gate.order.page_unknown();
    g_clear_error(&error);
    g_clear_object(&value);
    pump(gate);
}

void ask(Gate& gate) {
    if (gate.asking || !gate.order.waiting())
        return;
    gate.asking = true;
    webkit_web_view_evaluate_javascript(gate.view, kAsk, -1, kWorld, nullptr, gate.cancel,
                                        on_answer, &gate);
}

gboolean on_input(GtkWidget*, GdkEvent* event, gpointer data) {
    auto& gate = *static_cast<Gate*>(data);
    if (gate.replaying)
        return GDK_EVENT_PROPAGATE;
    InputOrder::Event seen{kind_of(event), {}, gate.next_id++};
    if (seen.kind == InputOrder::Kind::key)
        seen.stamp = {event->type, event->key.time, event->key.hardware_keycode};
    if (gate.order.arrive(seen, InputOrder::Clock::now()))
        return GDK_EVENT_PROPAGATE;
    gate.held[seen.id] = gdk_event_copy(event);
    ask(gate);
    pump(gate);  // starts the timer that asks again and keeps the bound
    return GDK_EVENT_STOP;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto& gate = *static_cast<Gate*>(data);
    gate.order.page_changed();
    pump(gate);
}

}  // namespace

void keep_input_order(WebKitWebView* view) {
    auto* gate = new Gate;
    gate->view = view;
    g_object_set_data_full(G_OBJECT(view), "quorvane-input-order", gate,
                           [](gpointer data) { delete static_cast<Gate*>(data); });

    WebKitUserScript* counter = webkit_user_script_new_for_world(
        kCounter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), counter);
    webkit_user_script_unref(counter);

    for (const char* signal : {"key-press-event", "key-release-event", "button-press-event",
                               "button-release-event", "motion-notify-event", "scroll-event"})
        g_signal_connect(view, signal, G_CALLBACK(on_input), gate);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), gate);
    // Held events are dropped with the widget rather than delivered to a view being torn down.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto& gate = *static_cast<Gate*>(data);
                         for (std::uint64_t id : gate.order.drop())
                             gate.forget(id);
                     }),
                     gate);
}

}  // namespace quorvane::desktop

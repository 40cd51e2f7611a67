#include "desktop/framework_commands.hpp"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/event_registry.hpp"

namespace quorvane::desktop {

using nlohmann::json;

namespace {

using Handler = std::function<void(FrameworkHost&, IpcRequest&)>;

DesktopResult<std::string> text_arg(const IpcRequest& request, std::string_view key) {
    return read_arg<std::string>(request, key, [](const json& v) -> DesktopResult<std::string> {
        if (!v.is_string())
            return DesktopError{std::string("invalid type: ") + v.type_name() + ", expected a string"};
        return v.get<std::string>();
    });
}

DesktopResult<std::string> event_arg(const IpcRequest& request) {
    auto event = text_arg(request, "event");
    if (event.ok() && !valid_event_name(event.value()))
        return DesktopError{std::string(kInvalidEventName)};
    return event;
}

DesktopResult<std::uint64_t> listener_id_arg(const IpcRequest& request) {
    return read_arg<std::uint64_t>(
        request, "eventId", [](const json& v) -> DesktopResult<std::uint64_t> {
            if (!v.is_number_unsigned())
                return DesktopError{std::string("invalid type: ") + v.type_name() +
                                    ", expected an unsigned integer"};
            return v.get<std::uint64_t>();
        });
}

void listen(FrameworkHost& host, IpcRequest& request) {
    auto event = event_arg(request);
    if (!event.ok())
        return request.responder.reject(event.error().message);
    host.listen(event.value(), std::move(request.responder));
}

void unlisten(FrameworkHost& host, IpcRequest& request) {
    auto event = event_arg(request);
    if (!event.ok())
        return request.responder.reject(event.error().message);
    auto id = listener_id_arg(request);
    if (!id.ok())
        return request.responder.reject(id.error().message);
    host.unlisten(event.value(), id.value());
    request.responder.resolve(nullptr);
}

void emit(FrameworkHost& host, IpcRequest& request) {
    auto event = event_arg(request);
    if (!event.ok())
        return request.responder.reject(event.error().message);
    host.emit(event.value(), request.args.value("payload", json()));
    request.responder.resolve(nullptr);
}

void emit_to(FrameworkHost& host, IpcRequest& request) {
    auto event = event_arg(request);
    if (!event.ok())
        return request.responder.reject(event.error().message);
    auto target = text_arg(request, "target");
    if (!target.ok())
        return request.responder.reject(target.error().message);
    host.emit_to(target.value(), event.value(), request.args.value("payload", json()));
    request.responder.resolve(nullptr);
}

void destroy(FrameworkHost& host, IpcRequest& request) {
    request.responder.resolve(nullptr);
    host.destroy_window();
}

void toggle_maximize(FrameworkHost& host, IpcRequest& request) {
    host.toggle_maximize();
    request.responder.resolve(nullptr);
}

// A command that answers something about the calling window.
Handler window_fact(json (*read)(const WindowFacts&)) {
    return [read](FrameworkHost& host, IpcRequest& request) {
        request.responder.resolve(read(host.window_facts()));
    };
}

json size(const WindowFacts& f) {
    return {{"width", f.width}, {"height", f.height}};
}
json position(const WindowFacts& f) {
    return {{"x", f.x}, {"y", f.y}};
}

// A command that answers a text of the application's identity.
Handler app_fact(std::string AppContext::*field) {
    return [field](FrameworkHost& host, IpcRequest& request) {
        request.responder.resolve(host.context().*field);
    };
}

const std::map<std::string_view, Handler>& commands() {
    using F = const WindowFacts&;
    static const std::map<std::string_view, Handler> table = {
        {"framework:event|listen", listen},
        {"framework:event|unlisten", unlisten},
        {"framework:event|emit", emit},
        {"framework:event|emit_to", emit_to},
        {"framework:window|destroy", destroy},
        {"framework:window|toggle_maximize", toggle_maximize},
        {"framework:window|inner_size", window_fact(size)},
        {"framework:window|outer_size", window_fact(size)},
        {"framework:window|inner_position", window_fact(position)},
        {"framework:window|outer_position", window_fact(position)},
        {"framework:window|scale_factor", window_fact([](F f) -> json { return f.scale_factor; })},
        {"framework:window|title", window_fact([](F f) -> json { return f.title; })},
        {"framework:window|is_visible", window_fact([](F f) -> json { return f.visible; })},
        {"framework:window|is_focused", window_fact([](F f) -> json { return f.focused; })},
        {"framework:window|is_minimized", window_fact([](F f) -> json { return f.minimized; })},
        {"framework:window|is_maximized", window_fact([](F f) -> json { return f.maximized; })},
        {"framework:window|is_fullscreen", window_fact([](F f) -> json { return f.fullscreen; })},
        {"framework:window|is_resizable", window_fact([](F f) -> json { return f.resizable; })},
        {"framework:window|is_decorated", window_fact([](F f) -> json { return f.decorated; })},
        {"framework:window|theme",
         window_fact([](F f) -> json { return f.dark_theme ? "dark" : "light"; })},
        {"framework:app|name", app_fact(&AppContext::product_name)},
        {"framework:app|version", app_fact(&AppContext::version)},
        {"framework:app|identifier", app_fact(&AppContext::identifier)},
    };
    return table;
}

}  // namespace

bool run_framework_command(FrameworkHost& host, IpcRequest& request) {
    const auto& table = commands();
    auto it = table.find(request.command);
    if (it == table.end())
        return false;
    it->second(host, request);
    return true;
}

}  // namespace quorvane::desktop

#include "desktop/ipc.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/command_errors.hpp"
#include "base/text.hpp"
#include "desktop/app.hpp"

namespace quorvane::desktop {

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (sink_)
            sink_(std::nullopt);
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
    }
    return *this;
}

Responder::~Responder() {
    if (sink_)
        sink_(std::nullopt);
}

void Responder::resolve(const nlohmann::json& value) {
    resolve_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Responder::dump_for_page(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Responder::resolve_text(std::string json_text) {
    if (!sink_)
        return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(IpcAnswer{true, std::move(json_text), {}});
}

void Responder::reject(std::string text) {
    if (!sink_)
        return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(IpcAnswer{false, {}, std::move(text)});
}

DesktopResult<const nlohmann::json*> arg_value(const IpcRequest& request, std::string_view key) {
    auto it = request.args.find(key);
    if (it == request.args.end()) {
        return DesktopError{missing_key_text(request.command, key)};
    }
    return &*it;
}

std::string invalid_args(const IpcRequest& request, std::string_view key,
                         std::string_view description) {
    return invalid_args_text(request.command, key, description);
}

DesktopResult<Channel> read_channel(const IpcRequest& request, std::string_view key) {
    auto value = arg_value(request, key);
    if (!value.ok())
        return value.error();
    const nlohmann::json& json = *value.value();
    if (!json.is_string()) {
        return DesktopError{
            invalid_args(request, key,
                         std::string("invalid type: ") + json.type_name() + ", expected a string")};
    }
    const std::string& text = json.get_ref<const std::string&>();
    std::uint32_t id = 0;
    if (text.starts_with(kChannelPrefix)) {
        const char* begin = text.data() + kChannelPrefix.size();
        const char* end = text.data() + text.size();
        auto [next, error] = std::from_chars(begin, end, id);
        if (error == std::errc() && next == end && next != begin) {
            auto channel = request.channels.find(id);
            if (channel != request.channels.end())
                return channel->second;
        }
    }
    return DesktopError{invalid_args(request, key,
                                     "invalid channel value `" + nlohmann::json(short_prefix(text)).dump() +
                                         "`, expected a string in the form `" +
                                         std::string(kChannelPrefix) +
                                         "ID` naming a channel "
                                         "passed with this call")};
}

CommandTable& CommandTable::add(std::string name, Body body) {
    bodies_[std::move(name)] = std::move(body);
    return *this;
}

bool CommandTable::operator()(const std::shared_ptr<AppHandle>& app, IpcRequest& request) const {
    auto it = bodies_.find(request.command);
    if (it == bodies_.end())
        return false;
    // std::function needs a copyable callable; the request travels in a shared box.
    auto boxed = std::make_shared<IpcRequest>(std::move(request));
    app->spawn([body = it->second, app, boxed] { body(app, std::move(*boxed)); });
    return true;
}

}  // namespace quorvane::desktop

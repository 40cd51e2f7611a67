#include "desktop/page_message.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quorvane::desktop {

using nlohmann::json;

namespace {

// Follows a page message that failed to parse as far as it got: the root's "token" and "command"
// texts, and which argument was being read when the lexer met a text that is not valid Unicode.
class PageMessageProbe final : public nlohmann::json_sax<json> {
  public:
    json found = json::object();
    std::optional<std::string> argument;  // the key under "args" being read
    std::optional<std::string> bad_text;  // what is wrong with it

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool string(string_t& value) override {
        if (depth_ == 1 && (root_key_ == "token" || root_key_ == "command"))
            found[root_key_] = value;
        return true;
    }
    bool start_object(std::size_t) override { return enter(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool key(string_t& key) override {
        if (depth_ == 1) {
            root_key_ = key;
            argument.reset();
        } else if (depth_ == 2 && in_args_) {
            argument = key;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        const std::string_view what = error.what();
        if (what.find("invalid string: surrogate") != std::string_view::npos)
            bad_text = "a text holds a lone UTF-16 surrogate, which is not valid Unicode";
        else if (what.find("invalid string: ill-formed UTF-8") != std::string_view::npos)
            bad_text = "a text holds bytes that are not valid UTF-8";
        if (!(depth_ >= 2 && in_args_))
            argument.reset();
        return false;
    }

  private:
    bool enter() {
        ++depth_;
        if (depth_ == 2)
            in_args_ = root_key_ == "args";
        return true;
    }
    bool leave() {
        if (depth_ == 2)
            in_args_ = false;
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool in_args_ = false;
    std::string root_key_;
};

// The text under `key` of an object, or null when it is missing or not a text.
const std::string* text_field(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

}  // namespace

PageMessage parse_page_message(std::string_view text) {
    PageMessage page;
    page.message = json::parse(text, nullptr, false);
    if (!page.message.is_discarded())
        return page;
    PageMessageProbe probe;
    (void)json::sax_parse(text, &probe);
    if (!probe.bad_text || !probe.found.contains("command"))
        return page;
    const std::string& command = probe.found["command"].get_ref<const std::string&>();
    page.bad_text = probe.argument
                        ? "invalid args `" + short_prefix(*probe.argument) + "` for command `" +
                              command + "`: " + *probe.bad_text
                        : "invalid args for command `" + command + "`: " + *probe.bad_text;
    page.message = std::move(probe.found);
    return page;
}

DesktopResult<PageCall> read_page_call(std::string_view text, std::string_view token) {
    PageMessage page = parse_page_message(text);
    const json& message = page.message;
    if (!message.is_object())
        return DesktopError{std::string(kPageMayNotCall)};
    const std::string* given = text_field(message, "token");
    const std::string* command = text_field(message, "command");
    if (!given || *given != token || !command)
        return DesktopError{std::string(kPageMayNotCall)};
    if (page.bad_text)
        return DesktopError{std::move(*page.bad_text)};

    PageCall call;
    call.command = *command;
    if (auto args = message.find("args"); args != message.end()) {
        if (!args->is_object()) {
            return DesktopError{"invalid args for command `" + call.command +
                                "`: the arguments must be a JSON object"};
        }
        call.args = *args;
    }
    if (auto channels = message.find("channels"); channels != message.end()) {
        for (const json& id : *channels) {
            if (id.is_number_unsigned())
                call.channels.push_back(id.get<std::uint32_t>());
        }
    }
    return call;
}

std::string answer_text(const std::optional<IpcAnswer>& answer) {
    if (!answer)
        return json{{"abandoned", true}}.dump();
    // The value is already compact JSON text; wrapping it as text keeps its key order.
    if (answer->ok)
        return "{\"ok\":true,\"value\":" + answer->json_text + "}";
    return json{{"ok", false}, {"error", answer->error}}.dump(-1, ' ', false,
                                                               json::error_handler_t::replace);
}

std::string script_json(const nlohmann::ordered_json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    replace_all(text, "\u2028", "\\u2028");
    replace_all(text, "\u2029", "\\u2029");
    return text;
}

nlohmann::ordered_json event_item(std::string_view event, nlohmann::ordered_json payload) {
    return nlohmann::ordered_json{{"e", std::string(event)}, {"p", std::move(payload)}};
}

nlohmann::ordered_json channel_item(std::uint32_t channel, nlohmann::ordered_json message) {
    return nlohmann::ordered_json{{"c", channel}, {"m", std::move(message)}};
}

std::string dispatch_script(std::string_view dispatch_key, const nlohmann::ordered_json& batch) {
    return "window.__QUORVANE_SHELL__[\"" + std::string(dispatch_key) + "\"](" +
           script_json(batch) + ");";
}

std::string page_bridge_script(std::string_view source, std::string_view token,
                               std::string_view dispatch_key) {
    std::string script(source);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@DISPATCH@", dispatch_key);
    return script;
}

std::string service_origins_script(const std::vector<BuildSetting>& origins) {
    if (origins.empty())
        return {};
    json by_setting = json::object();
    for (const auto& origin : origins)
        by_setting[origin.setting] = origin.value;
    return "Object.defineProperty(window, \"__QUORVANE_SERVICE_ORIGINS__\", { value: "
           "Object.freeze(" +
           script_json(by_setting) + ") });";
}

}  // namespace quorvane::desktop

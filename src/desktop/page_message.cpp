#include "desktop/page_message.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/bounded_json.hpp"
#include "base/command_errors.hpp"
#include "base/utf8.hpp"

namespace quorvane::desktop {

using nlohmann::json;

namespace {

// Reads a page message into a JSON value in one pass, bounded in depth as every JSON the backend
// reads, and follows it as it goes: the root's "token" and "command" texts, and which argument is
// being read. It stops, with what is wrong in `bad_text`, at a text that is not valid Unicode and
// at nesting deeper than the arguments may go.
class PageMessageReader : public BoundedJsonBuilder<json> {
    using Builder = BoundedJsonBuilder<json>;

  public:
    // The message itself is level 1 and its "args" level 2, so an argument's value starts at 3.
    static constexpr std::size_t kMaxDepth = kMaxArgumentDepth + 2;

    explicit PageMessageReader(json& root) : Builder(root, kMaxDepth) {}

    json found = json::object();
    std::optional<std::string> argument;  // the key under "args" being read
    std::optional<std::string> bad_text;  // what is wrong with the message
    // Where the lexer gave up on the command name, when that is what is not valid Unicode.
    std::optional<std::size_t> bad_command_at;

    // The parser's events the reader follows; the others go to the builder alone.
    bool string(string_t& value) {
        if (depth() == 1 && (root_key_ == "token" || root_key_ == "command"))
            found[root_key_] = value;
        return Builder::string(value);
    }
    bool start_object(std::size_t size) { return entered(Builder::start_object(size)); }
    bool start_array(std::size_t size) { return entered(Builder::start_array(size)); }
    bool end_object() {
        leave();
        return Builder::end_object();
    }
    bool end_array() {
        leave();
        return Builder::end_array();
    }
    bool key(string_t& key) {
        if (depth() == 1) {
            root_key_ = key;
            argument.reset();
        } else if (depth() == 2 && in_args_) {
            argument = key;
        }
        return Builder::key(key);
    }
    bool parse_error(std::size_t position, const std::string& token, const exception_t& error) {
        const std::string_view what = error.what();
        if (what.find("invalid string: surrogate") != std::string_view::npos)
            bad_text = "a text holds a lone UTF-16 surrogate, which is not valid Unicode";
        else if (what.find("invalid string: ill-formed UTF-8") != std::string_view::npos)
            bad_text = "a text holds bytes that are not valid UTF-8";
        if (bad_text && depth() == 1 && root_key_ == "command" && !found.contains("command"))
            bad_command_at = position;
        if (!(depth() >= 2 && in_args_))
            argument.reset();
        return Builder::parse_error(position, token, error);
    }

  private:
    bool entered(bool ok) {
        if (!ok) {
            if (too_deep()) {
                // Counted from the argument's value, as the page writes it.
                bad_text = nested_too_deep_text(kMaxArgumentDepth);
                if (!in_args_)
                    argument.reset();
            }
            return false;
        }
        if (depth() == 2)
            in_args_ = root_key_ == "args";
        return true;
    }
    void leave() {
        if (depth() == 2)
            in_args_ = false;
    }

    bool in_args_ = false;
    std::string root_key_;
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The four hexadecimal digits at `text[at]` as a number.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size())
        return std::nullopt;
    char32_t value = 0;
    for (char c : text.substr(at, 4)) {
        const auto lower = static_cast<char>(c | 0x20);
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<char32_t>(c - '0');
        else if (lower >= 'a' && lower <= 'f')
            value = value * 16 + static_cast<char32_t>(lower - 'a' + 10);
        else
            return std::nullopt;
    }
    return value;
}

void append_utf8(std::string& out, char32_t c) {
    const auto byte = [&](char32_t b) { out.push_back(static_cast<char>(b)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

// The text of the JSON string literal in which the lexer stopped, `stopped` bytes into `text`
// (the byte it stopped at is the last one it read), read leniently: an escape or bytes that are
// not valid Unicode become U+FFFD, and a literal that never ends ends with the message.
std::string lenient_text(std::string_view text, std::size_t stopped) {
    // The opening quote is the last quote before the byte the lexer stopped at that no backslash
    // escapes: inside a literal every quote is escaped.
    std::size_t open = std::min(stopped, text.size()) - (stopped > 0 ? 1 : 0);
    for (;;) {
        if (open == 0)
            return {};
        if (text[--open] != '"')
            continue;
        std::size_t backslashes = 0;
        while (backslashes < open && text[open - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            break;
    }
    std::string out;
    for (std::size_t i = open + 1; i < text.size() && text[i] != '"';) {
        if (text[i] != '\\') {
            out.push_back(text[i++]);
            continue;
        }
        const char escape = i + 1 < text.size() ? text[i + 1] : '\0';
        i += 2;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                out.push_back(escape);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                const std::optional<char32_t> unit = hex4(text, i);
                if (!unit) {
                    out += kReplacement;
                    break;
                }
                i += 4;
                const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
                if (high && text.substr(i, 2) == "\\u") {
                    const std::optional<char32_t> low = hex4(text, i + 2);
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
                        i += 6;
                        break;
                    }
                }
                if (*unit >= 0xD800 && *unit <= 0xDFFF)
                    out += kReplacement;
                else
                    append_utf8(out, *unit);
                break;
            }
            default:
                out += kReplacement;
        }
    }
    return utf8::sanitize(out);
}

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
    PageMessageReader reader(page.message);
    if (json::sax_parse(text, &reader))
        return page;
    page.message = json(json::value_t::discarded);
    if (reader.bad_command_at) {
        // No command has such a name: it is answered as a name not found, showing what cannot
        // be read as U+FFFD.
        std::string name = lenient_text(text, *reader.bad_command_at);
        page.bad_text = command_not_found_text(name);
        reader.found["command"] = std::move(name);
        page.message = std::move(reader.found);
        return page;
    }
    if (!reader.bad_text || !reader.found.contains("command"))
        return page;
    const std::string& command = reader.found["command"].get_ref<const std::string&>();
    page.bad_text = reader.argument ? invalid_args_text(command, *reader.argument, *reader.bad_text)
                                    : invalid_args_text(command, *reader.bad_text);
    page.message = std::move(reader.found);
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
            return DesktopError{
                invalid_args_text(call.command, "the arguments must be a JSON object")};
        }
        call.args = *args;
    }
    if (auto channels = message.find("channels"); channels != message.end()) {
        for (const json& id : *channels) {
            if (id.is_number_unsigned())
                call.channels.push_back(id.get<std::uint32_t>());
        }
    }
    if (auto number = message.find("call"); number != message.end() && number->is_number_unsigned())
        call.number = number->get<std::uint64_t>();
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

nlohmann::ordered_json answer_item(std::uint64_t call, std::string answer_text) {
    // As text, which the page reads as it reads a reply: the value keeps its key order.
    return nlohmann::ordered_json{{"r", call}, {"a", std::move(answer_text)}};
}

std::string dispatch_body(std::string_view dispatch_key) {
    return "window.__QUORVANE_SHELL__[\"" + std::string(dispatch_key) + "\"](JSON.parse(batch));";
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

std::string rendering_script(Rendering rendering) {
    const char* value = rendering == Rendering::Software ? "software" : "accelerated";
    return std::string("document.documentElement.setAttribute(\"data-rendering\", \"") + value +
           "\");";
}

}  // namespace quorvane::desktop

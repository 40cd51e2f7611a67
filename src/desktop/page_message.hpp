// What passes between the backend and the page bridge: a call the page makes, read and checked,
// and the texts that go back into the page (answers, and scripts carrying events and channel
// messages).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_context.hpp"
#include "desktop/error.hpp"
#include "desktop/ipc.hpp"

namespace quorvane::desktop {

// How deep an argument's value may nest (an array or object counts one level). The interface's
// deepest argument, a route plan, nests five.
inline constexpr std::size_t kMaxArgumentDepth = 256;

// A message from the page, read as JSON. A message that does not parse only because a text in it
// is not valid Unicode (a lone UTF-16 surrogate, bytes that are not UTF-8), or because it nests
// deeper than kMaxArgumentDepth allows, is still answered as the call it is: `message` then holds
// the "token" and "command" read before (the page bridge writes them first) and `bad_text` the
// error to answer with: an argument error, or "Command … not found" when the name itself is not
// valid Unicode (read with U+FFFD where it cannot be).
struct PageMessage {
    nlohmann::json message;  // discarded when the text does not parse
    std::optional<std::string> bad_text;
};
PageMessage parse_page_message(std::string_view text);

// A call from the page, checked.
struct PageCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();  // always an object
    std::vector<std::uint32_t> channels;             // the ids of the channels passed with it
    // The page bridge's number for the call: its answer then reaches the page in a batch, behind
    // the events and channel messages produced before it. Without one, through the message's reply.
    std::optional<std::uint64_t> number;
};

// What a call that is not the page bridge's own (no token, the wrong one, no command) is refused
// with.
inline constexpr std::string_view kPageMayNotCall = "This page may not call the application.";

// Reads a message as a call. The page bridge proves a call is its own with `token`, which only
// the application's documents receive. The error is the text the call's promise rejects with.
DesktopResult<PageCall> read_page_call(std::string_view text, std::string_view token);

// The text the page bridge reads as the answer to a call; nullopt: abandoned, never answered.
std::string answer_text(const std::optional<IpcAnswer>& answer);

// JSON text that is safe inside a script: no line separators that older parsers trip on, and
// replacement characters for bytes that are not UTF-8. Ordered, so that the page receives a
// record's fields in the order they were written.
std::string script_json(const nlohmann::ordered_json& value);

// Items of a batch for the page bridge's dispatcher: an event with its payload, or a message on
// one of the page's channels.
nlohmann::ordered_json event_item(std::string_view event, nlohmann::ordered_json payload);
nlohmann::ordered_json channel_item(std::uint32_t channel, nlohmann::ordered_json message);
// The answer to the call the page numbered `call`, as answer_text writes it.
nlohmann::ordered_json answer_item(std::uint64_t call, std::string answer_text);

// The body of the script function that hands a batch to the dispatcher the page bridge registered
// under `dispatch_key`; the batch comes as the function's argument `batch`, its script_json text.
// One body serves every batch: a script whose text carried the batch was a new program each time,
// and the web process kept every one of them.
std::string dispatch_body(std::string_view dispatch_key);

// The page bridge script from its source, with this run's token and dispatcher key in it.
std::string page_bridge_script(std::string_view source, std::string_view token,
                               std::string_view dispatch_key);

// A script that gives the page the service origins of a test build before its modules run; empty
// when there are none.
std::string service_origins_script(const std::vector<BuildSetting>& origins);

// A script that marks the page's document, before its modules run, with how the window renders:
// the attribute data-rendering on the root element, "accelerated" or "software". The page draws a
// cheaper look where it renders in software.
std::string rendering_script(Rendering rendering);

}  // namespace quorvane::desktop

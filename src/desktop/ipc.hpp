// IPC requests from the page: the command name, its JSON arguments, the one-shot responder, and
// the message channels the page passed. Also the readers that give argument errors their texts,
// and a command table that runs each body as a task off the main thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/error.hpp"

namespace quorvane::desktop {

class AppHandle;

// The answer to one call: a JSON value, or an error text the page's promise rejects with. The
// value travels as compact JSON text so that the page receives a record's fields in the order
// they were written.
struct IpcAnswer {
    bool ok = true;
    std::string json_text;  // when ok
    std::string error;      // otherwise
};

// Answers a call at most once, from any thread. Move-only. A responder dropped without an answer
// tells its sink so (`abandoned`), which releases the page's pending call without an answer.
class Responder {
  public:
    using Sink = std::function<void(std::optional<IpcAnswer>)>;  // nullopt: abandoned

    Responder() = default;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(const nlohmann::json& value);
    // Keeps the value's key order as written (records sent to the page). A template, so that
    // nullptr and braced lists still choose the form above.
    template <class Ordered>
    requires std::same_as<Ordered, nlohmann::ordered_json>
    void resolve(const Ordered& value) { resolve_text(dump_for_page(value)); }
    void reject(std::string text);
    bool answered() const { return !sink_; }

  private:
    static std::string dump_for_page(const nlohmann::ordered_json& value);
    void resolve_text(std::string json_text);

    Sink sink_;
};

// A message channel the page created and passed as an argument. Messages reach its onmessage in
// the order sent. Copyable; send() works from any thread and is false once the page is gone.
class Channel {
  public:
    // Messages travel in ordered form, so that the page receives a record's fields in the order
    // they were written; a plain nlohmann::json converts to it with its keys sorted.
    using Sink = std::function<bool(const nlohmann::ordered_json&)>;

    Channel(std::uint32_t id, Sink sink) : id_(id), sink_(std::move(sink)) {}
    std::uint32_t id() const { return id_; }
    bool send(const nlohmann::ordered_json& message) const { return sink_ && sink_(message); }

  private:
    std::uint32_t id_;
    Sink sink_;
};

// The page writes a Channel into the arguments as this prefix followed by its id.
inline constexpr std::string_view kChannelPrefix = "__quorvane_channel__:";

struct IpcRequest {
    std::string command;
    nlohmann::json args = nlohmann::json::object();  // always an object
    std::string window_label;                        // the window whose page sent it
    Responder responder;
    // The channels the page passed with this call, by id, with their senders.
    std::map<std::uint32_t, Channel> channels;
};

// The value under `key`, or the missing-key error:
// "invalid args `{key}` for command `{command}`: command {command} missing required key {key}".
DesktopResult<const nlohmann::json*> arg_value(const IpcRequest& request, std::string_view key);

// The general argument error: "invalid args `{key}` for command `{command}`: {description}".
std::string invalid_args(const IpcRequest& request, std::string_view key,
                         std::string_view description);

// Reads one argument with `reader`, which answers the value or the JSON reader's description of
// the mismatch (a DesktopError whose message is that description); errors get the texts above.
template <class T, class Reader>
DesktopResult<T> read_arg(const IpcRequest& request, std::string_view key, Reader&& reader) {
    auto value = arg_value(request, key);
    if (!value.ok())
        return value.error();
    DesktopResult<T> read = reader(*value.value());
    if (!read.ok())
        return DesktopError{invalid_args(request, key, read.error().message)};
    return read;
}

// The channel under `key`. A text that names no channel of this call gets the channel error,
// which quotes the text; a value that is not a text gets the general form.
DesktopResult<Channel> read_channel(const IpcRequest& request, std::string_view key);

// Called on the main thread for every application command; answers whether it took the request
// (then it owns the responder). A false answer makes the framework reply "Command {} not found"
// (command_not_found_text).
using InvokeHandler = std::function<bool(const std::shared_ptr<AppHandle>&, IpcRequest&)>;

// A table of named command bodies. Each body runs as a task of its own off the main thread (via
// AppHandle::spawn), so a body that waits minutes never holds back another.
class CommandTable {
  public:
    using Body = std::function<void(const std::shared_ptr<AppHandle>&, IpcRequest)>;

    CommandTable& add(std::string name, Body body);
    bool operator()(const std::shared_ptr<AppHandle>& app, IpcRequest& request) const;

  private:
    std::map<std::string, Body, std::less<>> bodies_;
};

}  // namespace quorvane::desktop

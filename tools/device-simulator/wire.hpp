// The worker line protocol as the simulator speaks it: reading request lines from stdin and
// forming progress and reply lines (compact JSON, keys in byte order).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvane::simulator {

// Buffered reader of newline-terminated lines.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Status { Line, Eof };

    // Gives the next line without its line feed. `wait_readable` is called whenever more input is
    // needed and returns once the descriptor can be read. A last line without a line feed is
    // still a line.
    Status next(std::string& line, const std::function<void()>& wait_readable);

  private:
    int fd_;
    std::string buffer_;
    bool eof_ = false;
};

// One request as read from a line. When `problem` is set the line could not be served (unreadable
// JSON or a malformed request) and `problem_code` says which worker error code applies.
struct Request {
    std::string raw;
    nlohmann::json id;            // null when the line gave none
    nlohmann::json operation_id;  // null when the line gave none
    std::string method;           // empty when the line gave none
    nlohmann::json params;
    std::optional<std::string> problem_code;
    std::string problem;
};

Request parse_request(const std::string& raw);

nlohmann::json progress_object(const nlohmann::json& id, const nlohmann::json& operation_id,
                               const nlohmann::json& kind, const nlohmann::json& event,
                               const nlohmann::json& stage);

// A reply object: "ok" true with `result`, or "ok" false with `error`.
nlohmann::json success_reply(const nlohmann::json& id, const nlohmann::json& result);
nlohmann::json error_reply(const nlohmann::json& id, const nlohmann::json& error);

// Compact JSON (invalid UTF-8 replaced) followed by `ending`; with `total_bytes`, a "padding"
// member is added so that the whole line, ending included, has exactly that many bytes (when it
// can: a line already longer is left as it is).
std::string encode_line(nlohmann::json object, const std::string& ending,
                        std::optional<std::size_t> total_bytes = std::nullopt);

}  // namespace quorvane::simulator

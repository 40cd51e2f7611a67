// The worker line protocol: one JSON value per line on the worker's standard streams. Encoding a
// request line, and reading one line of the worker as a progress notice, the reply's result or a
// failure.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge_error.hpp"

namespace quorvane {

// The longest worker line accepted, its line feed counted.
inline constexpr std::size_t kMaxWorkerLineBytes = 1'048'576;

// One accepted progress line, as handed to the requester's progress callback. Both fields are 1
// to 128 bytes of ASCII letters, digits, ".", "_" and "-".
struct WorkerProgress {
    std::string event;
    std::string stage;
    bool operator==(const WorkerProgress&) const = default;
};

// A worker request's failure inside worker supervision. Callers outside it see only `error`;
// `discard_worker` says that the worker process that served the request must not be used again.
struct RequestFailure {
    BridgeError error;
    bool discard_worker = false;
    bool operator==(const RequestFailure&) const = default;
};

// The worker's error object of an error reply.
struct WireError {
    std::string code;
    std::string message;
    bool retryable = false;
};

// A progress line of the worker.
struct WireProgressEvent {
    nlohmann::json id;
    std::string kind;
    std::string event;
    std::string operation_id;
    std::string stage;
};

// The reply line: any line that is not a progress line.
struct WireResponse {
    nlohmann::json id;
    bool ok = false;
    nlohmann::json result;  // null when absent
    std::optional<WireError> error;
};

// The reply's result, when the worker answered `ok`.
struct WorkerReply {
    nlohmann::json result;
};

// What one line of the worker means for the request it belongs to.
using WorkerLine = std::variant<WorkerProgress, WorkerReply, RequestFailure>;

// The request line: compact JSON with the keys "id", "method", "operation_id" and "params" (every
// object's keys in ascending byte order), followed by one line feed. Fails only when the JSON
// writer fails (invalid UTF-8 in a text), without touching any worker.
Result<std::string, RequestFailure> encode_request(std::string_view request_id,
                                                   std::string_view method,
                                                   const nlohmann::json& params);

// Interprets one complete line (its line feed included) read for the request `request_id`.
// Every failure discards the worker except an error reply of the worker itself. The common
// progress line takes the quick reading, every other line the full one.
WorkerLine read_worker_line(std::string_view line, std::string_view request_id);

// The full reading: the line parsed as a JSON value (nested at most kMaxJsonDepth levels), then
// read as a progress line or a reply.
WorkerLine read_worker_line_as_json(std::string_view line, std::string_view request_id);

// The quick reading of the common progress line, without a JSON tree: one flat object of exactly
// the five progress keys, each once, whose keys and values are printable ASCII without escapes.
// It must mean what the full reading means: a line it reads as `progress` the full reading reads
// as the same notice, a line it `refused` (of its form, but failing a check) the full reading
// refuses too, and any other line is `not_plain`, left to the full reading.
struct PlainProgressReading {
    enum class Verdict { progress, refused, not_plain };
    Verdict verdict = Verdict::not_plain;
    WorkerProgress progress;  // when the verdict is `progress`
};
PlainProgressReading read_plain_progress_line(std::string_view line, std::string_view request_id);

// Ties a progress line to its request and checks its event and stage.
std::optional<RequestFailure> validate_progress_event(const WireProgressEvent& event,
                                                      std::string_view request_id);

// The worker's error code mapped onto the backend's error category; message unchanged, details
// "Bridge code: <code>".
BridgeError map_wire_error(WireError error);

}  // namespace quorvane

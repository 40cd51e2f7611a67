#include "wire.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "error_codes.hpp"

namespace quorvane::simulator {

using nlohmann::json;

LineReader::Status LineReader::next(std::string& line, const std::function<void()>& wait_readable) {
    for (;;) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return Status::Line;
        }
        if (eof_) {
            if (buffer_.empty()) {
                return Status::Eof;
            }
            line.swap(buffer_);
            buffer_.clear();
            return Status::Line;
        }
        wait_readable();
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Request parse_request(const std::string& raw) {
    Request request;
    request.raw = raw;
    request.params = json::object();
    const json value = json::parse(raw, nullptr, false);
    if (value.is_discarded()) {
        request.problem_code = "invalid_json";
        request.problem = default_error_message("invalid_json");
        return request;
    }
    if (!value.is_object()) {
        request.problem_code = "invalid_request";
        request.problem = "The request must be a JSON object.";
        return request;
    }
    request.id = value.value("id", json());
    request.operation_id = value.value("operation_id", json());
    if (value.contains("method") && value.at("method").is_string()) {
        request.method = value.at("method").get<std::string>();
    }
    if (value.contains("params")) {
        request.params = value.at("params");
    }
    for (const char* key : {"id", "method", "operation_id", "params"}) {
        if (!value.contains(key)) {
            request.problem_code = "invalid_request";
            request.problem = std::string("The request has no \"") + key + "\".";
            return request;
        }
    }
    if (!request.id.is_string() || !request.operation_id.is_string() ||
        !value.at("method").is_string()) {
        request.problem_code = "invalid_request";
        request.problem = "The request's id, operation_id and method must be strings.";
    } else if (!request.params.is_object()) {
        request.problem_code = "invalid_request";
        request.problem = "The request's params must be an object.";
    }
    return request;
}

json progress_object(const json& id, const json& operation_id, const json& kind, const json& event,
                     const json& stage) {
    json line = json::object();
    line["id"] = id;
    line["operation_id"] = operation_id;
    line["kind"] = kind;
    if (!event.is_null()) {
        line["event"] = event;
    }
    if (!stage.is_null()) {
        line["stage"] = stage;
    }
    return line;
}

json success_reply(const json& id, const json& result) {
    return {{"id", id}, {"ok", true}, {"result", result}};
}

json error_reply(const json& id, const json& error) {
    return {{"id", id}, {"ok", false}, {"error", error}};
}

std::string encode_line(json object, const std::string& ending,
                        std::optional<std::size_t> total_bytes) {
    const auto dump = [](const json& value) {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    if (total_bytes && object.is_object()) {
        object["padding"] = "";
        const std::size_t bare = dump(object).size() + ending.size();
        if (*total_bytes > bare) {
            object["padding"] = std::string(*total_bytes - bare, 'x');
        }
    }
    return dump(object) + ending;
}

}  // namespace quorvane::simulator

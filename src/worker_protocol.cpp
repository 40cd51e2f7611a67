#include "worker_protocol.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/bounded_json.hpp"
#include "json_reader.hpp"

namespace quorvane {

namespace {

using nlohmann::json;
namespace jr = json_read;

constexpr std::size_t kMaxProgressValueBytes = 128;

RequestFailure discarding(std::string message, std::optional<std::string> details = std::nullopt) {
    BridgeError error(BridgeErrorCode::InvalidResponse, std::move(message));
    error.details = std::move(details);
    return RequestFailure{std::move(error), true};
}

ReadResult<json> read_any(const json& value) {
    return value;
}

ReadResult<WireError> read_wire_error(const json& value) {
    WireError error;
    const std::array fields{
        jr::required("code", error.code, jr::read_string),
        jr::required("message", error.message, jr::read_string),
        jr::required("retryable", error.retryable, jr::read_bool),
    };
    if (auto fault = jr::read_record(value, "WireError", fields, jr::ArrayForm::AllFields)) {
        return std::move(*fault);
    }
    return error;
}

ReadResult<WireResponse> read_wire_response(const json& value) {
    WireResponse response;
    std::optional<json> result;
    const std::array fields{
        jr::required("id", response.id, read_any),
        jr::required("ok", response.ok, jr::read_bool),
        jr::optional("result", result, read_any),
        jr::optional("error", response.error, read_wire_error),
    };
    if (auto fault = jr::read_record(value, "WireResponse", fields, jr::ArrayForm::AllFields)) {
        return std::move(*fault);
    }
    response.result = result ? std::move(*result) : json();
    return response;
}

ReadResult<WireProgressEvent> read_wire_progress_event(const json& value) {
    WireProgressEvent event;
    const std::array fields{
        jr::required("id", event.id, read_any),
        jr::required("kind", event.kind, jr::read_string),
        jr::required("event", event.event, jr::read_string),
        jr::required("operation_id", event.operation_id, jr::read_string),
        jr::required("stage", event.stage, jr::read_string),
    };
    if (auto fault =
            jr::read_record(value, "WireProgressEvent", fields, jr::ArrayForm::AllFields)) {
        return std::move(*fault);
    }
    return event;
}

bool is_progress_value(std::string_view text) {
    if (text.empty() || text.size() > kMaxProgressValueBytes) {
        return false;
    }
    for (char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool is_request_id(const json& id, std::string_view request_id) {
    return id.is_string() && id.get_ref<const std::string&>() == request_id;
}

bool is_progress_line(const json& value) {
    if (!value.is_object()) {
        return false;
    }
    auto kind = value.find("kind");
    return kind != value.end() && kind->is_string() &&
           kind->get_ref<const std::string&>() == "event";
}

WorkerLine read_progress(const json& value, std::string_view request_id) {
    auto event = read_wire_progress_event(value);
    if (!event) {
        return discarding("The device bridge returned an invalid progress event.",
                          std::move(event).error().message);
    }
    if (auto failure = validate_progress_event(*event, request_id)) {
        return std::move(*failure);
    }
    return WorkerProgress{std::move(event->event), std::move(event->stage)};
}

WorkerLine read_reply(const json& value, std::string_view request_id) {
    auto response = read_wire_response(value);
    if (!response) {
        return discarding("The device bridge returned an invalid response.",
                          std::move(response).error().message);
    }
    if (!is_request_id(response->id, request_id)) {
        return discarding("The device bridge returned a response for the wrong request.");
    }
    if (response->ok) {
        return WorkerReply{std::move(response->result)};
    }
    WireError error = response->error
                          ? std::move(*response->error)
                          : WireError{"internal_error",
                                      "The device bridge failed without an error payload.", false};
    return RequestFailure{map_wire_error(std::move(error)), false};
}

// The reader of read_plain_progress_line.
class PlainProgressLine {
  public:
    explicit PlainProgressLine(std::string_view line) : text_(line) {}

    PlainProgressReading read(std::string_view request_id) {
        using Verdict = PlainProgressReading::Verdict;  // {} reads as not_plain
        enum Key { kind, event, id, operation_id, stage, count };
        static constexpr std::array<std::string_view, count> kKeys = {"kind", "event", "id",
                                                                      "operation_id", "stage"};
        std::array<std::optional<std::string_view>, count> values;
        if (!take('{')) {
            return {};
        }
        do {
            const auto key = string();
            if (!key || !take(':')) {
                return {};
            }
            const auto value = string();
            const auto* found = std::find(kKeys.begin(), kKeys.end(), *key);
            if (!value || found == kKeys.end()) {
                return {};
            }
            auto& slot = values[static_cast<std::size_t>(found - kKeys.begin())];
            if (slot) {
                return {};  // a repeated key: the full reading decides which counts
            }
            slot = *value;
        } while (take(','));
        if (!take('}')) {
            return {};
        }
        skip_space();
        for (const auto& value : values) {
            if (!value) {
                return {};
            }
        }
        if (at_ != text_.size()) {
            return {};
        }
        if (*values[kind] != "event" || *values[id] != request_id ||
            *values[operation_id] != request_id || !is_progress_value(*values[event]) ||
            !is_progress_value(*values[stage])) {
            return {Verdict::refused, {}};
        }
        return {Verdict::progress,
                WorkerProgress{std::string(*values[event]), std::string(*values[stage])}};
    }

  private:
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool take(char token) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == token) {
            ++at_;
            return true;
        }
        return false;
    }

    std::optional<std::string_view> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        const std::size_t begin = at_;
        for (; at_ < text_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                return text_.substr(begin, at_++ - begin);
            }
            if (c < 0x20 || c > 0x7e || c == '\\') {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

Result<std::string, RequestFailure> encode_request(std::string_view request_id,
                                                   std::string_view method,
                                                   const nlohmann::json& params) {
    // Written by hand rather than through a temporary object so that the params are not copied;
    // the four keys are already in ascending byte order and nlohmann::json keeps every nested
    // object's keys sorted.
    try {
        const std::string id_text = json(request_id).dump();
        std::string line;
        line.reserve(128);
        line += "{\"id\":";
        line += id_text;
        line += ",\"method\":";
        line += json(method).dump();
        line += ",\"operation_id\":";
        line += id_text;
        line += ",\"params\":";
        line += params.dump();
        line += "}\n";
        return line;
    } catch (const json::exception& error) {
        return RequestFailure{
            BridgeError(BridgeErrorCode::Internal, "Quorvane could not encode a device request.",
                        json_error_text(error)),
            false};
    }
}

WorkerLine read_worker_line(std::string_view line, std::string_view request_id) {
    PlainProgressReading plain = read_plain_progress_line(line, request_id);
    if (plain.verdict == PlainProgressReading::Verdict::progress) {
        return std::move(plain.progress);
    }
    return read_worker_line_as_json(line, request_id);
}

PlainProgressReading read_plain_progress_line(std::string_view line, std::string_view request_id) {
    return PlainProgressLine(line).read(request_id);
}

WorkerLine read_worker_line_as_json(std::string_view line, std::string_view request_id) {
    // A line nested too deep to read safely is refused as the reader refuses any other.
    auto value = read_json<json>(line);
    if (!value) {
        return discarding("The device bridge returned invalid JSON.", std::move(value).error());
    }
    if (is_progress_line(*value)) {
        return read_progress(*value, request_id);
    }
    return read_reply(*value, request_id);
}

std::optional<RequestFailure> validate_progress_event(const WireProgressEvent& event,
                                                      std::string_view request_id) {
    if (event.kind != "event" || !is_request_id(event.id, request_id)) {
        return discarding("The device bridge returned a progress event for the wrong request.");
    }
    if (event.operation_id != request_id) {
        return discarding(
            "The device bridge returned a progress event for the wrong operation ID.");
    }
    if (!is_progress_value(event.event) || !is_progress_value(event.stage)) {
        return discarding("The device bridge returned an invalid structured progress value.");
    }
    return std::nullopt;
}

BridgeError map_wire_error(WireError error) {
    using Code = BridgeErrorCode;
    static constexpr std::pair<std::string_view, Code> kCodes[] = {
        {"usbmux_unavailable", Code::UsbmuxUnavailable},
        {"no_device", Code::NoDevice},
        {"connection_failed", Code::ConnectionFailed},
        {"device_status_timeout", Code::ConnectionFailed},
        {"device_locked", Code::DeviceLocked},
        {"trust_required", Code::TrustRequired},
        {"trust_denied", Code::TrustDenied},
        {"developer_mode_required", Code::DeveloperModeRequired},
        {"ddi_unavailable", Code::DeveloperImageUnavailable},
        {"ddi_mount_failed", Code::DeveloperImageMountFailed},
        {"tunneld_required", Code::TunnelPrivilegesRequired},
        {"privileges_required", Code::TunnelPrivilegesRequired},
        {"tunnel_unavailable", Code::TunnelUnavailable},
        {"dvt_health_failed", Code::TunnelUnavailable},
        {"dvt_entry_timeout", Code::Timeout},
        {"dvt_health_timeout", Code::Timeout},
        {"tunnel_ready_timeout", Code::Timeout},
        {"invalid_coordinates", Code::InvalidInput},
        {"location_apply_timeout", Code::CoordinatesNotApplied},
        {"location_channel_timeout", Code::CoordinatesNotApplied},
        {"location_clear_timeout", Code::LocationClearFailed},
        {"resource_cleanup_timeout", Code::LocationClearFailed},
        {"simulation_active", Code::Busy},
        {"invalid_json", Code::InvalidResponse},
        {"invalid_request", Code::InvalidResponse},
        {"unsupported_ios_version", Code::InvalidResponse},
    };
    Code code = Code::Internal;
    for (const auto& [name, mapped] : kCodes) {
        if (name == error.code) {
            code = mapped;
            break;
        }
    }
    return BridgeError(code, std::move(error.message), "Bridge code: " + error.code);
}

}  // namespace quorvane

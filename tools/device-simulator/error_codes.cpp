#include "error_codes.hpp"

#include <map>

namespace quorvane::simulator {

namespace {

const std::map<std::string, std::string>& messages_by_code() {
    static const std::map<std::string, std::string> messages = {
        {"usbmux_unavailable", "The Apple mobile device service is not available."},
        {"no_device", "No iPhone with this identifier is connected."},
        {"connection_failed", "The connection to the iPhone failed."},
        {"device_status_timeout", "The iPhone did not report its status in time."},
        {"device_locked", "The iPhone is locked. Unlock it and try again."},
        {"trust_required", "Tap Trust on the iPhone to trust this computer."},
        {"trust_denied", "The iPhone refused to trust this computer."},
        {"developer_mode_required", "Developer Mode is turned off on the iPhone."},
        {"ddi_unavailable", "No Developer Disk Image is available for this iPhone."},
        {"ddi_mount_failed", "The Developer Disk Image could not be mounted."},
        {"tunneld_required", "The developer tunnel service is not running."},
        {"privileges_required", "Starting the developer tunnel needs administrator rights."},
        {"tunnel_unavailable", "The secure developer connection could not be started."},
        {"dvt_health_failed", "The DVT developer service did not answer its health check."},
        {"dvt_entry_timeout", "The DVT developer service did not open in time."},
        {"dvt_health_timeout", "The DVT developer service health check timed out."},
        {"tunnel_ready_timeout", "The developer tunnel did not become ready in time."},
        {"invalid_coordinates", "The coordinates are out of range."},
        {"location_apply_timeout", "The iPhone did not confirm the simulated location in time."},
        {"location_channel_timeout", "The location channel did not open in time."},
        {"location_clear_timeout", "The iPhone did not confirm the cleared location in time."},
        {"resource_cleanup_timeout", "Closing the developer services timed out."},
        {"simulation_active", "A simulated location is already active."},
        {"invalid_json", "The request line is not valid JSON."},
        {"invalid_request", "The request is not valid."},
        {"unsupported_ios_version", "This iOS version is not supported."},
        {"internal_error", "The device worker failed."},
    };
    return messages;
}

}  // namespace

std::vector<std::string> error_codes() {
    std::vector<std::string> codes;
    for (const auto& [code, message] : messages_by_code()) {
        codes.push_back(code);
    }
    return codes;
}

std::string default_error_message(const std::string& code) {
    const auto& messages = messages_by_code();
    const auto found = messages.find(code);
    return found != messages.end() ? found->second : "The device worker failed (" + code + ").";
}

bool is_structured_value(const std::string& text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (const char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane::simulator

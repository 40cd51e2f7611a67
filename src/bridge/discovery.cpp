#include "bridge/discovery.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "json_reader.hpp"

namespace quorvane {
namespace {

using json_read::read_bool;
using json_read::read_string;

constexpr const char* kUnexpectedResponse = "The device bridge returned an unexpected response.";
constexpr const char* kSeveralPhones =
    "More than one iPhone is connected. Disconnect the others, then choose Check again.";
constexpr const char* kUnsupportedVersion = "The iPhone reported an unsupported iOS version.";

BridgeError unreadable(const ReadError& fault) {
    return BridgeError(BridgeErrorCode::InvalidResponse, kUnexpectedResponse, fault.message);
}

ReadResult<DiscoveredDevice> read_discovered_device(const nlohmann::json& value) {
    DiscoveredDevice device;
    const std::array fields{
        json_read::required("udid", device.udid, read_string),
        json_read::required("connection_type", device.connection_type, read_string),
    };
    if (auto fault = json_read::read_record(value, "DiscoveredDevice", fields,
                                            json_read::ArrayForm::AllFields)) {
        return *fault;
    }
    return device;
}

ReadResult<std::vector<DiscoveredDevice>> read_discovered_devices(const nlohmann::json& value) {
    return json_read::read_list(value, read_discovered_device);
}

ReadResult<InspectResult> read_inspect_result(const nlohmann::json& value) {
    InspectResult result;
    const std::array fields{
        json_read::optional("name", result.name, read_string),
        json_read::optional("model", result.model, read_string),
        json_read::optional("product_type", result.product_type, read_string),
        json_read::required("product_version", result.product_version, read_string),
        json_read::required("connection_type", result.connection_type, read_string),
        json_read::required("paired", result.paired, read_bool),
        json_read::optional("developer_mode", result.developer_mode, read_bool),
        json_read::optional("developer_image_mounted", result.developer_image_mounted, read_bool),
    };
    if (auto fault = json_read::read_record(value, "InspectResult", fields,
                                            json_read::ArrayForm::AllFields)) {
        return *fault;
    }
    return result;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The first run of non-white-space characters; a text without one is taken whole.
std::string_view first_word(std::string_view text) {
    std::size_t begin = std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size()) {
        const utf8::Decoded next = utf8::decode(text, at);
        const bool space = is_unicode_space(next.character);
        if (begin == std::string_view::npos) {
            if (!space) {
                begin = at;
            }
        } else if (space) {
            return text.substr(begin, at - begin);
        }
        at += next.bytes;
    }
    return begin == std::string_view::npos ? text : text.substr(begin);
}

}  // namespace

Result<DiscoverResult> parse_discover_result(const nlohmann::json& result) {
    DiscoverResult discovered;
    const std::array fields{
        json_read::required("devices", discovered.devices, read_discovered_devices),
    };
    if (auto fault = json_read::read_record(result, "DiscoverResult", fields,
                                            json_read::ArrayForm::AllFields)) {
        return unreadable(*fault);
    }
    return discovered;
}

Result<InspectResult> parse_inspect_result(const nlohmann::json& result) {
    auto read = read_inspect_result(result);
    if (!read) {
        return unreadable(read.error());
    }
    return std::move(read).value();
}

Result<std::optional<DiscoveredDevice>> select_refresh_device(
    const std::vector<DiscoveredDevice>& devices, const std::optional<std::string>& selected_udid) {
    if (selected_udid) {
        for (const DiscoveredDevice& device : devices) {
            if (device.udid == *selected_udid) {
                return std::optional<DiscoveredDevice>(device);
            }
        }
    }
    return select_single_device(devices);
}

Result<std::optional<DiscoveredDevice>> select_single_device(
    const std::vector<DiscoveredDevice>& devices) {
    if (devices.empty()) {
        return std::optional<DiscoveredDevice>();
    }
    if (devices.size() > 1) {
        return BridgeError(BridgeErrorCode::Busy, kSeveralPhones);
    }
    return std::optional<DiscoveredDevice>(devices.front());
}

ConnectionType parse_connection_type(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered.find("network") != std::string::npos ? ConnectionType::Network
                                                        : ConnectionType::Usb;
}

Result<SemVer> parse_ios_version(std::string_view product_version) {
    std::string candidate(first_word(product_version));
    std::size_t dots = 0;
    for (char c : candidate) {
        dots += c == '.' ? 1 : 0;
    }
    for (std::size_t padding = dots; padding < 2; ++padding) {
        candidate += ".0";
    }
    auto version = SemVer::parse(candidate);
    if (!version) {
        return BridgeError(BridgeErrorCode::InvalidResponse, kUnsupportedVersion);
    }
    return std::move(*version);
}

DeviceInfo provisional_device(const RawUdid& udid, std::string_view connection_type) {
    DeviceInfo device;
    device.id = opaque_device_id();
    device.name = "Connected iPhone";
    device.model = "iPhone";
    device.product_type = "Unknown";
    device.ios_version = "Unknown";
    device.connection_type = parse_connection_type(connection_type);
    device.paired = false;
    device.unlocked = true;
    device.developer_mode = DeveloperModeState::Unknown;
    device.masked_udid = udid.masked();
    return device;
}

IdentifiedDevice identified_device(const RawUdid& udid, const InspectResult& inspected) {
    IdentifiedDevice identified;
    DeviceInfo& device = identified.device;
    device.id = opaque_device_id();
    device.name = inspected.name.value_or("Connected iPhone");
    device.model = inspected.model ? *inspected.model : inspected.product_type.value_or("iPhone");
    device.product_type = inspected.product_type.value_or("Unknown");
    device.ios_version = inspected.product_version;
    device.connection_type = parse_connection_type(inspected.connection_type);
    device.paired = inspected.paired;
    device.unlocked = true;  // a locked phone shows only as the phase "deviceLocked"
    device.developer_mode = !inspected.developer_mode   ? DeveloperModeState::Unknown
                            : *inspected.developer_mode ? DeveloperModeState::Enabled
                                                        : DeveloperModeState::Disabled;
    device.masked_udid = udid.masked();
    identified.developer_image = !inspected.developer_image_mounted ? DeveloperImageState::Unknown
                                 : *inspected.developer_image_mounted
                                     ? DeveloperImageState::Mounted
                                     : DeveloperImageState::NotMounted;
    return identified;
}

}  // namespace quorvane

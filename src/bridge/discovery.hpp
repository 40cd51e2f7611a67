// Finding and identifying a phone through the worker: the records of "discover" and "inspect", the
// choice of the phone to work with, and the DeviceInfo built from what the worker reports. Plain
// functions without state, safe on any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain.hpp"

namespace quorvane {

struct DiscoveredDevice {
    std::string udid;  // checked by RawUdid::create only once the phone is chosen
    std::string connection_type;
    bool operator==(const DiscoveredDevice&) const = default;
};

struct DiscoverResult {
    std::vector<DiscoveredDevice> devices;
};

struct InspectResult {
    std::optional<std::string> name;
    std::optional<std::string> model;
    std::optional<std::string> product_type;
    std::string product_version;
    std::string connection_type;
    bool paired = false;
    std::optional<bool> developer_mode;
    std::optional<bool> developer_image_mounted;
};

// The worker's results read as typed records: unknown keys ignored, also accepted as an array of
// every field in order. A result that does not read fails with InvalidResponse "The device bridge
// returned an unexpected response." and the reader's fault text as details (unredacted).
Result<DiscoverResult> parse_discover_result(const nlohmann::json& result);
Result<InspectResult> parse_inspect_result(const nlohmann::json& result);

// The phone to work with: the selected phone when it is listed, else the only listed phone.
// No phone gives none; several phones (none of them the selected one) give the Busy error
// "More than one iPhone is connected. Disconnect the others, then choose Check again.".
Result<std::optional<DiscoveredDevice>> select_refresh_device(
    const std::vector<DiscoveredDevice>& devices, const std::optional<std::string>& selected_udid);
Result<std::optional<DiscoveredDevice>> select_single_device(
    const std::vector<DiscoveredDevice>& devices);

// "network" when the lower-cased text contains "network" anywhere, else "usb".
ConnectionType parse_connection_type(std::string_view text);

// The first word of the reported product version, padded to three parts and read strictly as a
// semantic version ("17" is 17.0.0, "17.2.1 (21C66)" is 17.2.1). Failure: InvalidResponse "The
// iPhone reported an unsupported iOS version.".
Result<SemVer> parse_ios_version(std::string_view product_version);

// The phone as known before its identity is read: "Connected iPhone", not paired.
DeviceInfo provisional_device(const RawUdid& udid, std::string_view connection_type);

struct IdentifiedDevice {
    DeviceInfo device;
    DeveloperImageState developer_image = DeveloperImageState::Unknown;
};

// The phone as its inspect result describes it; a fresh opaque id at every call.
IdentifiedDevice identified_device(const RawUdid& udid, const InspectResult& inspected);

}  // namespace quorvane

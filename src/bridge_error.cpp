#include "bridge_error.hpp"

#include <array>

namespace quorvane {

std::string_view to_string(BridgeErrorCode code) {
    static constexpr std::array<std::string_view, kBridgeErrorCodeCount> kNames = {
        "PythonEnvironment",
        "BridgeMissing",
        "BridgeUnsupported",
        "UsbmuxUnavailable",
        "NoDevice",
        "ConnectionFailed",
        "DeviceLocked",
        "TrustRequired",
        "TrustDenied",
        "DeveloperModeRequired",
        "DeveloperImageUnavailable",
        "DeveloperImageMountFailed",
        "TunnelPrivilegesRequired",
        "TunnelUnavailable",
        "Timeout",
        "InvalidInput",
        "CoordinatesNotApplied",
        "LocationClearFailed",
        "Busy",
        "Cancelled",
        "InvalidResponse",
        "Internal",
    };
    auto index = static_cast<std::size_t>(code);
    return index < kNames.size() ? kNames[index] : "Internal";
}

std::string ipc_error_text(const BridgeError& error) {
    if (!error.details || error.details->empty()) {
        return error.message;
    }
    return error.message + " (" + *error.details + ")";
}

}  // namespace quorvane

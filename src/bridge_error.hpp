// The backend's single error value: a category that steers the backend, a sentence for the user
// and optional technical details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane {

// The numbers are only an internal order; the category never leaves the backend.
enum class BridgeErrorCode : std::uint8_t {
    PythonEnvironment = 0,
    BridgeMissing = 1,
    BridgeUnsupported = 2,
    UsbmuxUnavailable = 3,
    NoDevice = 4,
    ConnectionFailed = 5,
    DeviceLocked = 6,
    TrustRequired = 7,
    TrustDenied = 8,
    DeveloperModeRequired = 9,
    DeveloperImageUnavailable = 10,
    DeveloperImageMountFailed = 11,
    TunnelPrivilegesRequired = 12,
    TunnelUnavailable = 13,
    Timeout = 14,
    InvalidInput = 15,
    CoordinatesNotApplied = 16,
    LocationClearFailed = 17,
    Busy = 18,
    Cancelled = 19,
    InvalidResponse = 20,
    Internal = 21,
};
using ErrorCode = BridgeErrorCode;

inline constexpr int kBridgeErrorCodeCount = 22;

// The category's name as written in the code, e.g. "InvalidInput"; for diagnostics and tests.
std::string_view to_string(BridgeErrorCode code);

struct BridgeError {
    BridgeErrorCode code = BridgeErrorCode::Internal;
    std::string message;
    std::optional<std::string> details;

    BridgeError() = default;
    BridgeError(BridgeErrorCode code, std::string message)
        : code(code), message(std::move(message)) {}
    BridgeError(BridgeErrorCode code, std::string message, std::string details)
        : code(code), message(std::move(message)), details(std::move(details)) {}

    // The same error with its details replaced by `details`.
    BridgeError with_details(std::string details) const& {
        BridgeError copy = *this;
        copy.details = std::move(details);
        return copy;
    }
    BridgeError with_details(std::string details) && {
        this->details = std::move(details);
        return std::move(*this);
    }

    bool operator==(const BridgeError&) const = default;
};

// The one text an IPC command answers with for this error: the message, then a blank and the
// details in parentheses when details are present and not empty. The code is dropped.
std::string ipc_error_text(const BridgeError& error);

// The backend's fallible operations fail with a BridgeError unless they name another error type.
template <class T, class E = BridgeError>
class Result;

}  // namespace quorvane

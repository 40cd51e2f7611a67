// The phone's identity: its raw identifier, kept inside the backend, the opaque id shown instead,
// and whether its iOS version needs a developer tunnel.
#pragma once

#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "bridge_error.hpp"

namespace quorvane {

// The phone's raw identifier: 1 to 128 ASCII letters, digits and hyphens. Kept inside the backend;
// only its masked form crosses the IPC boundary.
class RawUdid {
  public:
    // Fails with InvalidResponse "The device service returned an invalid identifier.".
    static Result<RawUdid> create(std::string_view text);

    const std::string& str() const { return value_; }
    // First 6 characters, six U+2022 bullets, last 4 characters; 8 bullets for 8 or fewer.
    std::string masked() const;

    bool operator==(const RawUdid&) const = default;

  private:
    explicit RawUdid(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

// The phone the bridge works with. The version is 0.0.0 until the phone's identity has been read.
struct SelectedDevice {
    RawUdid udid;
    SemVer ios_version;
    bool operator==(const SelectedDevice&) const = default;
};

// "device-" followed by a fresh random UUID v4: a new one at every call.
std::string opaque_device_id();

// Whether developer services need a developer tunnel: from iOS 17.0.0 in semantic-version order
// (so 17.0.0-beta needs none).
enum class TunnelStrategy { NotRequired, Required };
TunnelStrategy tunnel_strategy(const SemVer& ios_version);

}  // namespace quorvane

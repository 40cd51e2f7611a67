#include "device_identity.hpp"

#include "bridge_error.hpp"
#include "uuid.hpp"

namespace quorvane {

Result<RawUdid> RawUdid::create(std::string_view text) {
    BridgeError invalid(BridgeErrorCode::InvalidResponse,
                        "The device service returned an invalid identifier.");
    if (text.empty() || text.size() > 128) {
        return invalid;
    }
    for (char c : text) {
        bool allowed =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!allowed) {
            return invalid;
        }
    }
    return RawUdid(std::string(text));
}

std::string RawUdid::masked() const {
    static constexpr std::string_view kBullet = "\u2022";
    std::string out;
    if (value_.size() <= 8) {
        for (int i = 0; i < 8; ++i) {
            out += kBullet;
        }
        return out;
    }
    out = value_.substr(0, 6);
    for (int i = 0; i < 6; ++i) {
        out += kBullet;
    }
    out += value_.substr(value_.size() - 4);
    return out;
}

std::string opaque_device_id() {
    return "device-" + new_uuid_v4();
}

TunnelStrategy tunnel_strategy(const SemVer& ios_version) {
    static const SemVer kFirstTunnelVersion{17, 0, 0, "", ""};
    return ios_version >= kFirstTunnelVersion ? TunnelStrategy::Required
                                              : TunnelStrategy::NotRequired;
}

}  // namespace quorvane

// The domain's enumerations and their JSON texts: each is written as a JSON string, its text
// taken from one table per enumeration.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace quorvane {

enum class DevicePhase {
    NoDevice,
    DeviceDetected,
    DeviceLocked,
    TrustRequired,
    DeveloperModeRequired,
    PreparingDeveloperServices,
    StartingTunnel,
    Ready,
    ApplyingLocation,
    LocationActive,
    RestoringRealLocation,
    Error,
};
// A device operation is in progress in these phases.
bool is_busy(DevicePhase phase);

enum class TunnelState { NotRequired, Stopped, Starting, Running, Error };
enum class DeveloperImageState { Unknown, NotMounted, Mounting, Mounted, Error };
enum class DvtState { Stopped, Checking, Ready, Error };
enum class ConnectionType { Usb, Network };
enum class DeveloperModeState { Enabled, Disabled, Unknown };
enum class CheckStatus { Ready, Missing, Warning };
enum class SimulationMode { Fixed, PrecisionTest, MicroRoute, KovRoute };
enum class TravelProfile { Walking, Cycling, Driving };
enum class RouteSpeedSource { Custom, RoadLimits };
enum class TimeoutProfile { Standard, Patient };

// The texts of an enumeration, in the order of its values.
template <class Enum>
struct EnumTexts;

template <>
struct EnumTexts<DevicePhase> {
    static constexpr std::array<std::string_view, 12> names = {
        "noDevice",
        "deviceDetected",
        "deviceLocked",
        "trustRequired",
        "developerModeRequired",
        "preparingDeveloperServices",
        "startingTunnel",
        "ready",
        "applyingLocation",
        "locationActive",
        "restoringRealLocation",
        "error",
    };
};
template <>
struct EnumTexts<TunnelState> {
    static constexpr std::array<std::string_view, 5> names = {"notRequired", "stopped", "starting",
                                                              "running", "error"};
};
template <>
struct EnumTexts<DeveloperImageState> {
    static constexpr std::array<std::string_view, 5> names = {"unknown", "notMounted", "mounting",
                                                              "mounted", "error"};
};
template <>
struct EnumTexts<DvtState> {
    static constexpr std::array<std::string_view, 4> names = {"stopped", "checking", "ready",
                                                              "error"};
};
template <>
struct EnumTexts<ConnectionType> {
    static constexpr std::array<std::string_view, 2> names = {"usb", "network"};
};
template <>
struct EnumTexts<DeveloperModeState> {
    static constexpr std::array<std::string_view, 3> names = {"enabled", "disabled", "unknown"};
};
template <>
struct EnumTexts<CheckStatus> {
    static constexpr std::array<std::string_view, 3> names = {"ready", "missing", "warning"};
};
template <>
struct EnumTexts<SimulationMode> {
    static constexpr std::array<std::string_view, 4> names = {"fixed", "precisionTest",
                                                              "microRoute", "kovRoute"};
};
template <>
struct EnumTexts<TravelProfile> {
    static constexpr std::array<std::string_view, 3> names = {"walking", "cycling", "driving"};
};
template <>
struct EnumTexts<RouteSpeedSource> {
    static constexpr std::array<std::string_view, 2> names = {"custom", "roadLimits"};
};
template <>
struct EnumTexts<TimeoutProfile> {
    static constexpr std::array<std::string_view, 2> names = {"standard", "patient"};
};

template <class Enum>
concept TextEnum = requires {
    EnumTexts<Enum>::names;
};

// A value outside the table reads as the table's last text.
template <TextEnum Enum>
std::string_view to_string(Enum value) {
    constexpr const auto& names = EnumTexts<Enum>::names;
    const auto index = static_cast<std::size_t>(value);
    return index < names.size() ? names[index] : names.back();
}

template <TextEnum Enum>
void to_json(nlohmann::ordered_json& out, Enum value) {
    out = to_string(value);
}

}  // namespace quorvane

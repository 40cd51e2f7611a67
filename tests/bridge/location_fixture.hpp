// The bridge over the simulated worker for the location operations (start, stop, pause, resume,
// tunnel stop, reset, shutdown): the simulated phone's own state tells whether a simulated
// location is left behind, and a status hook lets a test act at an exact step of an operation.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"

namespace quorvane::testing {

using Strings = std::vector<std::string>;

inline constexpr const char* kBusyText =
    "Another device operation is already running. Cancel it or wait for it to finish.";
inline constexpr const char* kMarkerFailure =
    "Quorvane could not update its private recovery state.";

// A simulation request around Stockholm in one of the three point modes.
inline SimulationRequest point_request(SimulationMode mode, double radius = 2,
                                       std::uint64_t interval = 10, double speed = 0.1,
                                       std::optional<std::string> seed = std::nullopt) {
    SimulationRequest request;
    request.target = {59.3293, 18.0686, "Stockholm"};
    request.config.mode = mode;
    request.config.radius_meters = radius;
    request.config.interval_seconds = interval;
    request.config.speed_meters_per_second = speed;
    request.config.seed = std::move(seed);
    return request;
}

class LocationTest : public BridgeTest {
  protected:
    // A bridge whose listener hands every status to `on_status_` (when set) and then records it.
    // Set the hook only while no operation runs.
    PyMobileDeviceBridge& make_hooked_bridge() {
        bridge_.reset();
        bridge_ = std::make_unique<PyMobileDeviceBridge>(data_dir_, std::nullopt,
                                                         [this](DeviceStatus status) {
                                                             if (on_status_) {
                                                                 on_status_(status);
                                                             }
                                                             recorder_.record(std::move(status));
                                                         });
        return *bridge_;
    }

    // A bridge that has found the phone ready for a start.
    PyMobileDeviceBridge& ready_bridge() {
        auto& bridge = make_hooked_bridge();
        auto status = bridge.refresh();
        EXPECT_TRUE(status.ok() && status->phase == DevicePhase::Ready)
            << (status.ok() ? summary(*status) : status.error().message);
        return bridge;
    }

    bool marker_present() const { return RecoveryMarker(data_dir_).is_present(); }

    // The simulated location on the phone, or null when it shows its real location.
    nlohmann::json phone_location(const std::string& udid = kUdid) const {
        const nlohmann::json state = sim_.state();
        if (!state.is_object() || !state.contains("phones") || !state["phones"].contains(udid)) {
            return nullptr;
        }
        return state["phones"][udid].value("location", nlohmann::json());
    }

    // The methods the worker received after the first `skip` requests.
    Strings methods_after(std::size_t skip) const {
        const Strings all = methods();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }

    // The params of the last request of `method`, byte for byte as the worker read them.
    std::string sent_params(const std::string& method) const {
        std::string found;
        for (const auto& entry : sim_.requests()) {
            if (entry.value("method", nlohmann::json()) == method) {
                const std::string raw = entry.at("raw").get<std::string>();
                const auto at = raw.find("\"params\":");
                found = at == std::string::npos ? raw : raw.substr(at + 9, raw.size() - at - 10);
            }
        }
        return found;
    }

    // Whether a worker process ended on end of input, i.e. was stopped gracefully.
    std::size_t graceful_exits() const {
        std::size_t exits = 0;
        for (const auto& entry : sim_.log_events("eof")) {
            exits += entry.value("action", "") == "exit" ? 1 : 0;
        }
        return exits;
    }

    std::function<void(const DeviceStatus&)> on_status_;
};

}  // namespace quorvane::testing

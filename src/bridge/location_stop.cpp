// Ending a simulated location and giving the phone its real location back. The stop is defensive:
// it always asks the worker to clear, and counts the real location as restored only when the
// worker answers that no simulated location is active.
#include <nlohmann/json.hpp>
#include <utility>

#include "bridge/discovery.hpp"
#include "bridge/pymobiledevice.hpp"
#include "bridge/worker_reply.hpp"

namespace quorvane {

Result<DeviceStatus> PyMobileDeviceBridge::stop_simulation() {
    OperationLock operation = cancel_and_wait();
    worker_->begin_operation();  // the stop's own requests run under a fresh token
    auto backend = resolve_backend();
    if (!backend) {
        return sanitize_error(std::move(backend).error());
    }
    return stop_simulation_locked(*backend);
}

Result<DeviceStatus> PyMobileDeviceBridge::stop_simulation_locked(const ResolvedBackend& backend) {
    auto device = restoration_device(backend);
    if (!device) {
        return std::move(device).error();
    }
    const bool restore_was_required = snapshot().restore_required;
    transition(events::LocationClearing{});

    auto cleared = request_with_timeout(backend, "clear_location", {{"udid", device->udid.str()}},
                                        &OperationTimeouts::location_clear);
    if (!cleared) {
        return fail(std::move(cleared).error());
    }
    if (!reply_flag_is(*cleared, "active", false)) {
        return fail(BridgeError(
            BridgeErrorCode::InvalidResponse,
            "The device bridge did not confirm that the simulated location was cleared."));
    }
    const bool had_session = reply_flag_is(*cleared, "was_active", true) || restore_was_required;
    worker_->stop_gracefully();
    if (auto removed = recovery_marker_.clear(); !removed) {
        // The marker is still on disk: keep the restore requirement, but leave no busy phase.
        return fail_with_restore_required(std::move(removed).error());
    }
    return transition(events::LocationCleared{had_session});
}

Result<SelectedDevice> PyMobileDeviceBridge::restoration_device(const ResolvedBackend& backend) {
    if (auto current = selected()) {
        return std::move(*current);
    }
    auto discovered = request_with_timeout(backend, "discover", nlohmann::json::object(),
                                           &OperationTimeouts::device_query);
    if (!discovered) {
        return std::move(discovered).error();
    }
    auto devices = parse_discover_result(*discovered);
    if (!devices) {
        return sanitize_error(std::move(devices).error());
    }
    auto chosen = select_single_device(devices->devices);
    if (!chosen) {
        return sanitize_error(std::move(chosen).error());
    }
    if (!chosen->has_value()) {
        return BridgeError(BridgeErrorCode::NoDevice,
                           "Connect the authorized iPhone before restoring real location.");
    }
    const DiscoveredDevice& found = **chosen;
    auto udid = RawUdid::create(found.udid);
    if (!udid) {
        return sanitize_error(std::move(udid).error());
    }
    SelectedDevice device{*udid, SemVer{}};  // 0.0.0: the version has not been read
    set_selected(device);
    transition(events::DeviceDetected{provisional_device(*udid, found.connection_type)});
    return device;
}

}  // namespace quorvane

// Readying the phone's developer services (the developer disk image) through the worker.
#include "bridge/pymobiledevice.hpp"
#include "bridge/worker_reply.hpp"

namespace quorvane {

Result<DeviceStatus> PyMobileDeviceBridge::prepare() {
    auto operation = try_operation();
    if (!operation) {
        return std::move(operation).error();
    }
    worker_->begin_operation();
    if (snapshot().restore_required) {
        return BridgeError(BridgeErrorCode::Busy,
                           "Restore the previous location request before preparing another "
                           "session.");
    }
    auto backend = resolve_backend();
    if (!backend) {
        return sanitize_error(std::move(backend).error());
    }
    auto device = selected_device();
    if (!device) {
        return std::move(device).error();
    }
    switch (snapshot().phase) {
        case DevicePhase::NoDevice:
        case DevicePhase::DeviceLocked:
        case DevicePhase::TrustRequired:
        case DevicePhase::DeveloperModeRequired:
            return BridgeError(BridgeErrorCode::TrustRequired,
                               "Unlock, trust, and enable Developer Mode on the iPhone first.");
        default:
            break;
    }

    transition(events::PreparationStarted{});
    auto prepared = request_with_timeout(*backend, "prepare", {{"udid", device->udid.str()}},
                                         &OperationTimeouts::prepare_services);
    if (!prepared) {
        return fail(std::move(prepared).error());
    }
    if (!reply_flag_is(*prepared, "developer_image_mounted", true)) {
        return fail(BridgeError(BridgeErrorCode::InvalidResponse,
                                "The backend did not confirm that developer services are ready."));
    }
    const TunnelState tunnel = tunnel_strategy(device->ios_version) == TunnelStrategy::Required
                                   ? TunnelState::Stopped
                                   : TunnelState::NotRequired;
    return transition(events::DeveloperImageReady{tunnel});
}

}  // namespace quorvane

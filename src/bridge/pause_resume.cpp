// Holding and releasing the worker's scheduled location updates. The worker's answer, not the
// request, decides the new status: pausing a paused simulation simply asks again.
#include <nlohmann/json.hpp>
#include <utility>

#include "bridge/pymobiledevice.hpp"

namespace quorvane {

Result<DeviceStatus> PyMobileDeviceBridge::pause_simulation() {
    return control_simulation("pause_location");
}

Result<DeviceStatus> PyMobileDeviceBridge::resume_simulation() {
    return control_simulation("resume_location");
}

Result<DeviceStatus> PyMobileDeviceBridge::control_simulation(std::string_view method) {
    auto operation = try_operation();
    if (!operation) {
        return std::move(operation).error();
    }
    if (!snapshot().simulation) {
        return BridgeError(BridgeErrorCode::Busy, "No Quorvane simulation is active.");
    }
    auto backend = resolve_backend();
    if (!backend) {
        return sanitize_error(std::move(backend).error());
    }
    auto reported = request_with_timeout(*backend, method, nlohmann::json::object(),
                                         &OperationTimeouts::device_query);
    if (!reported) {
        return std::move(reported).error();
    }
    return apply_worker_simulation_status(*reported);
}

}  // namespace quorvane

// Ending whatever the worker is doing: the tunnel stop, the connection reset and the shutdown at
// exit. Each cancels the running operation and waits for it; while a restore is pending, the
// first two and a restoring shutdown restore the real location before they let the worker go.
#include <utility>

#include "bridge/pymobiledevice.hpp"
#include "bridge/worker_reply.hpp"

namespace quorvane {

Result<DeviceStatus> PyMobileDeviceBridge::stop_tunnel() {
    OperationLock operation = cancel_and_wait();
    if (!snapshot().restore_required) {
        worker_->stop_gracefully();
        return transition(events::OperationCancelled{});
    }
    auto backend = resolve_backend();
    if (!backend) {
        return sanitize_error(std::move(backend).error());
    }
    return stop_simulation_locked(*backend);
}

Result<DeviceStatus> PyMobileDeviceBridge::reset_connection() {
    {
        OperationLock operation = cancel_and_wait();
        worker_->begin_operation();
        if (!snapshot().restore_required) {
            worker_->stop_gracefully();
            transition(events::OperationCancelled{});
        } else {
            auto backend = resolve_backend();
            if (!backend) {
                worker_->stop_without_restore();
                return fail_with_restore_required(std::move(backend).error());
            }
            auto stopped = stop_simulation_locked(*backend);
            if (!stopped) {
                worker_->stop_without_restore();
                return fail_with_restore_required(std::move(stopped).error());
            }
        }
        set_selected(std::nullopt);  // the refresh below finds the phone from scratch
    }
    return refresh();
}

Result<void> PyMobileDeviceBridge::shutdown(bool restore) {
    OperationLock operation = cancel_and_wait();
    if (restore && snapshot().restore_required) {
        auto backend = resolve_backend();
        if (!backend) {
            return sanitize_error(std::move(backend).error());
        }
        worker_->begin_operation();
        auto stopped = stop_simulation_locked(*backend);
        if (!stopped) {
            return std::move(stopped).error();
        }
        return {};
    }
    if (!worker_->is_running()) {
        return {};
    }
    if (restore) {
        worker_->stop_gracefully();
        return {};
    }
    // Quitting without restoring: ask the worker to close its session and leave the location.
    auto backend = resolve_backend();
    if (!backend) {
        worker_->stop_without_restore();
        return {};
    }
    auto closed = request(*backend, "shutdown", {{"restore", false}}, kShutdownRequestLimit);
    if (closed && reply_flag_is(*closed, "closed", true)) {
        worker_->stop_gracefully();
    } else {
        worker_->stop_without_restore();
    }
    return {};
}

}  // namespace quorvane

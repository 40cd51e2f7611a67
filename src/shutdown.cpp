#include "shutdown.hpp"

#include <algorithm>
#include <utility>

namespace quorvane {

NativeOperationLease::NativeOperationLease(std::shared_ptr<ShutdownCoordinator> coordinator,
                                           std::uint64_t id, NativeOperationKind kind)
    : coordinator_(std::move(coordinator)), id_(id), kind_(kind) {}

NativeOperationLease::NativeOperationLease(NativeOperationLease&& other) noexcept
    : coordinator_(std::move(other.coordinator_)), id_(other.id_), kind_(other.kind_) {}

NativeOperationLease& NativeOperationLease::operator=(NativeOperationLease&& other) noexcept {
    if (this != &other) {
        release();
        coordinator_ = std::move(other.coordinator_);
        id_ = other.id_;
        kind_ = other.kind_;
    }
    return *this;
}

NativeOperationLease::~NativeOperationLease() {
    release();
}

void NativeOperationLease::release() {
    if (coordinator_) {
        coordinator_->release(id_, kind_);
        coordinator_.reset();
    }
}

bool NativeOperationLease::update_install_is_safe() const {
    if (kind_ != NativeOperationKind::UpdateInstall || !coordinator_) {
        return false;
    }
    std::lock_guard lock(coordinator_->mutex_);
    return coordinator_->install_is_safe_locked(id_);
}

bool NativeOperationLease::authorize_update_restart() const {
    if (kind_ != NativeOperationKind::UpdateInstall || !coordinator_) {
        return false;
    }
    std::lock_guard lock(coordinator_->mutex_);
    if (!coordinator_->install_is_safe_locked(id_)) {
        return false;
    }
    coordinator_->state_.restart_authorized = true;
    return true;
}

std::shared_ptr<ShutdownCoordinator> ShutdownCoordinator::create() {
    return std::shared_ptr<ShutdownCoordinator>(new ShutdownCoordinator());
}

NativeOperationLease ShutdownCoordinator::grant_locked(NativeOperationKind kind) {
    const std::uint64_t id = ++state_.next_lease_id;
    return NativeOperationLease(shared_from_this(), id, kind);
}

std::optional<NativeOperationLease> ShutdownCoordinator::begin_device_operation() {
    std::lock_guard lock(mutex_);
    if (exit_approved_.load() || state_.update_install_lease || state_.shutdown_lease) {
        return std::nullopt;
    }
    auto lease = grant_locked(NativeOperationKind::DeviceOperation);
    state_.device_operations.push_back(lease.id());
    return lease;
}

std::optional<NativeOperationLease> ShutdownCoordinator::begin_shutdown() {
    std::lock_guard lock(mutex_);
    if (exit_approved_.load() || state_.update_install_lease || state_.shutdown_lease) {
        return std::nullopt;
    }
    auto lease = grant_locked(NativeOperationKind::Shutdown);
    state_.shutdown_lease = lease.id();
    return lease;
}

std::optional<NativeOperationLease> ShutdownCoordinator::begin_update_install() {
    std::lock_guard lock(mutex_);
    if (state_.update_install_lease || state_.shutdown_lease || !state_.device_operations.empty() ||
        state_.restore_required || state_.device_busy || exit_approved_.load()) {
        return std::nullopt;
    }
    auto lease = grant_locked(NativeOperationKind::UpdateInstall);
    state_.update_install_lease = lease.id();
    return lease;
}

bool ShutdownCoordinator::install_is_safe_locked(std::uint64_t id) const {
    return state_.update_install_lease == id && !state_.shutdown_lease &&
           state_.device_operations.empty() && !state_.restore_required && !state_.device_busy;
}

bool ShutdownCoordinator::update_restart_authorized() const {
    std::lock_guard lock(mutex_);
    return state_.restart_authorized && state_.update_install_lease.has_value() &&
           !state_.shutdown_lease && state_.device_operations.empty() && !state_.restore_required &&
           !state_.device_busy;
}

void ShutdownCoordinator::release(std::uint64_t id, NativeOperationKind kind) {
    std::lock_guard lock(mutex_);
    switch (kind) {
        case NativeOperationKind::DeviceOperation:
            std::erase(state_.device_operations, id);
            break;
        case NativeOperationKind::Shutdown:
            if (state_.shutdown_lease == id) {
                state_.shutdown_lease.reset();
            }
            break;
        case NativeOperationKind::UpdateInstall:
            if (state_.update_install_lease == id) {
                state_.update_install_lease.reset();
                state_.restart_authorized = false;
                exit_refused_during_install_ = false;
            }
            break;
    }
}

void ShutdownCoordinator::record_status(bool restore_required, bool device_busy) {
    std::lock_guard lock(mutex_);
    state_.restore_required = restore_required;
    state_.device_busy = device_busy;
}

bool ShutdownCoordinator::restore_required() const {
    std::lock_guard lock(mutex_);
    return state_.restore_required;
}

void ShutdownCoordinator::approve_exit() {
    // Under the mutex so that a grant either wholly precedes the approval or sees it.
    std::lock_guard lock(mutex_);
    exit_approved_.exchange(true);
}

void ShutdownCoordinator::record_exit_refused() {
    std::lock_guard lock(mutex_);
    if (state_.update_install_lease) {
        exit_refused_during_install_ = true;
    }
}

bool ShutdownCoordinator::take_exit_refused() {
    std::lock_guard lock(mutex_);
    return std::exchange(exit_refused_during_install_, false);
}

NativeOperationState ShutdownCoordinator::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace quorvane

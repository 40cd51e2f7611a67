#include "bridge/pymobiledevice.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/text.hpp"

namespace quorvane {
namespace {

constexpr const char* kBusyMessage =
    "Another device operation is already running. Cancel it or wait for it to finish.";

DeviceStateMachine first_machine(const RecoveryMarker& marker) {
    // A marker left by an earlier run means a simulated location may still be on the phone.
    return marker.is_present() ? DeviceStateMachine::recovery_required() : DeviceStateMachine();
}

}  // namespace

PyMobileDeviceBridge::PyMobileDeviceBridge(const std::filesystem::path& data_dir,
                                           std::optional<std::filesystem::path> packaged_sidecar,
                                           StatusListener status_listener)
    : PyMobileDeviceBridge(data_dir, std::move(packaged_sidecar),
                           std::move(status_listener), std::make_shared<WorkerSupervisor>(),
                           std::make_shared<ProcessRunner>()) {}

PyMobileDeviceBridge::PyMobileDeviceBridge(const std::filesystem::path& data_dir,
                                           std::optional<std::filesystem::path> packaged_sidecar,
                                           StatusListener status_listener,
                                           std::shared_ptr<MobileWorker> worker,
                                           std::shared_ptr<CommandExecutor> runner)
    : locator_(data_dir, std::move(packaged_sidecar)),
      runner_(std::move(runner)),
      worker_(std::move(worker)),
      redactor_(Redactor::from_environment()),
      recovery_marker_(data_dir) {
    state_machine_ = std::make_shared<GuardedMachine>(first_machine(recovery_marker_));
    if (status_listener) {
        status_listener_ = std::make_shared<const StatusListener>(std::move(status_listener));
        (*status_listener_)(snapshot());
    }
}

// ---- State machine ----

DeviceStatus PyMobileDeviceBridge::transition(MachineEvent event) {
    DeviceStatus status;
    {
        std::lock_guard lock(state_machine_->mutex);
        status = state_machine_->machine.apply(std::move(event));
    }
    if (status_listener_) {
        (*status_listener_)(status);
    }
    return status;
}

DeviceStatus PyMobileDeviceBridge::snapshot() const {
    std::lock_guard lock(state_machine_->mutex);
    return state_machine_->machine.snapshot();
}

BridgeError PyMobileDeviceBridge::fail(BridgeError error) {
    BridgeError sanitized = sanitize_error(std::move(error));
    transition(events::Failed{sanitized});
    return sanitized;
}

BridgeError PyMobileDeviceBridge::fail_with_restore_required(BridgeError error) {
    BridgeError sanitized = sanitize_error(std::move(error));
    transition(events::FailedRestoreRequired{sanitized});
    return sanitized;
}

BridgeError PyMobileDeviceBridge::fail_after_confirmed_cleanup(BridgeError error) {
    BridgeError sanitized = sanitize_error(std::move(error));
    transition(events::FailedAfterCleanup{sanitized});
    return sanitized;
}

BridgeError PyMobileDeviceBridge::sanitize_error(BridgeError error) const {
    error.message = redactor_.redact(error.message);
    if (error.details) {
        error.details = redactor_.redact(*error.details);
    }
    return error;
}

// ---- Worker executable ----

std::optional<PyMobileDeviceBridge::VerifiedSidecar> PyMobileDeviceBridge::identify(
    const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    VerifiedSidecar identity;
    identity.path = path;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
    identity.modified_ns =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return identity;
}

bool PyMobileDeviceBridge::is_verified(const std::optional<VerifiedSidecar>& identity) const {
    if (!identity) {
        return false;
    }
    std::lock_guard lock(verified_mutex_);
    return verified_sidecar_ == identity;
}

void PyMobileDeviceBridge::forget_verified_sidecar() {
    std::lock_guard lock(verified_mutex_);
    verified_sidecar_.reset();
}

Result<ResolvedBackend> PyMobileDeviceBridge::resolve_backend() {
    const std::optional<std::filesystem::path> path = locator_.resolve_sidecar();
    if (!path) {
        return BridgeError(BridgeErrorCode::BridgeMissing,
                           "The packaged Quorvane device backend is missing. Reinstall Quorvane "
                           "from a trusted package.");
    }
    // The check is remembered for the executable that passed it; a different path or a replaced
    // file is checked again.
    const std::optional<VerifiedSidecar> identity = identify(*path);
    if (is_verified(identity)) {
        return ResolvedBackend(Sidecar{*path});
    }
    std::lock_guard check_lock(backend_check_lock_);
    if (is_verified(identity)) {
        return ResolvedBackend(Sidecar{*path});  // a concurrent caller verified it meanwhile
    }
    auto run = runner_->run_command(CommandInvocation{*path, {"--version"}, kVersionCheckLimit});
    if (!run) {
        return std::move(run).error();
    }
    const ProcessOutput& output = run.value();
    const std::string version(trim(output.stdout_text));
    if (output.success && version == kSupportedWorkerVersion) {
        if (identity) {
            std::lock_guard lock(verified_mutex_);
            verified_sidecar_ = identity;
        }
        return ResolvedBackend(Sidecar{*path});
    }
    return BridgeError(
        BridgeErrorCode::BridgeUnsupported,
        "The bundled Quorvane device backend failed its integrity check.",
        version.empty() ? combined_output(output) : "Detected backend version: " + version);
}

// ---- Worker requests ----

Result<nlohmann::json> PyMobileDeviceBridge::request(const ResolvedBackend& backend,
                                                     std::string_view method,
                                                     const nlohmann::json& params,
                                                     std::chrono::milliseconds time_limit,
                                                     ProgressLines progress) {
    ProgressCallback on_progress;
    if (progress == ProgressLines::Apply) {
        // The callback holds its own references, not the bridge.
        on_progress = [machine = state_machine_,
                       listener = status_listener_](const WorkerProgress& line) {
            DeviceStatus status;
            {
                std::lock_guard lock(machine->mutex);
                status = machine->machine.apply(events::WorkerProgressReceived{line});
            }
            if (listener) {
                (*listener)(std::move(status));
            }
        };
    }
    auto result = worker_->request_with_progress(backend, method, params, time_limit, on_progress);
    if (!result) {
        return sanitize_error(std::move(result).error());
    }
    return result;
}

Result<nlohmann::json> PyMobileDeviceBridge::request_with_timeout(const ResolvedBackend& backend,
                                                                  std::string_view method,
                                                                  const nlohmann::json& params,
                                                                  TimeoutSlot slot,
                                                                  ProgressLines progress) {
    std::shared_lock read(timeouts_lock_);
    return request(backend, method, params, timeouts_.*slot, progress);
}

OperationTimeouts PyMobileDeviceBridge::current_timeouts() {
    std::shared_lock read(timeouts_lock_);
    return timeouts_;
}

void PyMobileDeviceBridge::configure_timeouts(TimeoutProfile profile) {
    const OperationTimeouts next = OperationTimeouts::for_profile(profile);
    std::unique_lock write(timeouts_lock_);  // waits for every running request
    timeouts_ = next;
}

// ---- Selected phone ----

Result<SelectedDevice> PyMobileDeviceBridge::selected_device() const {
    std::optional<SelectedDevice> device = selected();
    if (!device) {
        return BridgeError(BridgeErrorCode::NoDevice,
                           "Connect and authorize an iPhone before continuing.");
    }
    return std::move(*device);
}

std::optional<SelectedDevice> PyMobileDeviceBridge::selected() const {
    std::lock_guard lock(selected_mutex_);
    return selected_;
}

void PyMobileDeviceBridge::set_selected(std::optional<SelectedDevice> device) {
    std::lock_guard lock(selected_mutex_);
    selected_ = std::move(device);
}

// ---- Operation lock ----

Result<PyMobileDeviceBridge::OperationLock> PyMobileDeviceBridge::try_operation() {
    OperationLock lock(operation_lock_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return BridgeError(BridgeErrorCode::Busy, kBusyMessage);
    }
    return lock;
}

PyMobileDeviceBridge::OperationLock PyMobileDeviceBridge::cancel_and_wait() {
    worker_->cancel_current();
    OperationLock lock(operation_lock_);
    worker_->clear_cancellation();
    return lock;
}

}  // namespace quorvane

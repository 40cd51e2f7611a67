// The worker-driven DeviceBridge. It owns the worker supervisor, the one-shot command runner, the
// device state machine, the recovery marker, the selected phone and the time-out profile.
//
// Lock order: operation lock, then the time-out read lock, then the worker lock (inside the
// worker supervisor), then the state machine's mutex, then whatever the status listener takes.
// The selected-device mutex and the version-check lock are taken with at most the operation lock
// held, and nothing is taken inside them. The listener is never called with the state machine's
// mutex held.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "bridge/device_bridge.hpp"
#include "bridge/discovery.hpp"
#include "bridge/operation_timeouts.hpp"
#include "bridge/python_locator.hpp"
#include "domain.hpp"
#include "pmd_command.hpp"
#include "recovery.hpp"
#include "redaction.hpp"
#include "runtime/fair_shared_mutex.hpp"
#include "runtime/fifo_mutex.hpp"
#include "state_machine.hpp"
#include "worker.hpp"

namespace quorvane {

// Receives every new status, by value, on the thread that applied the event. Callable from any
// thread; never called while the state machine's mutex is held.
using StatusListener = std::function<void(DeviceStatus)>;

// The version the worker executable must report for "--version".
inline constexpr std::string_view kSupportedWorkerVersion = "10.3.0";
inline constexpr std::chrono::seconds kVersionCheckLimit{45};

class PyMobileDeviceBridge final : public DeviceBridge {
  public:
    // Never fails and starts no process: it only tests whether the recovery marker exists, and
    // calls the listener once, before it returns, with the first status.
    PyMobileDeviceBridge(const std::filesystem::path& data_dir,
                         std::optional<std::filesystem::path> packaged_sidecar,
                         StatusListener status_listener = {});

    // The same with the worker supervisor and the command runner given (tests replace them).
    PyMobileDeviceBridge(const std::filesystem::path& data_dir,
                         std::optional<std::filesystem::path> packaged_sidecar,
                         StatusListener status_listener, std::shared_ptr<MobileWorker> worker,
                         std::shared_ptr<CommandExecutor> runner);

    PyMobileDeviceBridge(const PyMobileDeviceBridge&) = delete;
    PyMobileDeviceBridge& operator=(const PyMobileDeviceBridge&) = delete;

    // DeviceBridge
    EnvironmentReport environment() override;
    Result<DeviceStatus> refresh() override;
    Result<DeviceStatus> prepare() override;
    Result<DeviceStatus> start_configured_simulation(SimulationRequest request) override;
    Result<DeviceStatus> pause_simulation() override;
    Result<DeviceStatus> resume_simulation() override;
    Result<DeviceStatus> stop_simulation() override;
    Result<DeviceStatus> stop_tunnel() override;
    Result<DeviceStatus> reset_connection() override;
    Result<EnvironmentReport> repair_setup() override;
    void configure_timeouts(TimeoutProfile profile) override;
    Result<void> shutdown(bool restore) override;

    // ---- What the bridge holds, to read. ----

    DeviceStatus snapshot() const;
    std::optional<SelectedDevice> selected() const;
    OperationTimeouts current_timeouts();
    const RecoveryMarker& recovery_marker() const { return recovery_marker_; }
    const std::shared_ptr<MobileWorker>& worker() const { return worker_; }

    // The worker executable, version-checked. A passed check is remembered for that executable
    // (path and file identity); another executable, or a replaced file, is checked again.
    Result<ResolvedBackend> resolve_backend();

  private:
    // ---- The core that every operation is built from: private, so that nothing outside an
    // operation can change the state or bypass the operation lock. ----

    // Applies one event under the state machine's mutex, then hands a copy of the new status to
    // the listener. Cannot fail.
    DeviceStatus transition(MachineEvent event);

    // Each sanitizes the error, applies Failed / FailedRestoreRequired / FailedAfterCleanup with
    // it, and returns the sanitized error for the operation to return.
    BridgeError fail(BridgeError error);
    BridgeError fail_with_restore_required(BridgeError error);
    BridgeError fail_after_confirmed_cleanup(BridgeError error);

    // Message and details through the redactor; the code stays.
    BridgeError sanitize_error(BridgeError error) const;

    // What becomes of the worker's progress lines during a request.
    enum class ProgressLines {
        Apply,   // each line is applied to the state machine and reported to the listener
        Ignore,  // the lines describe steps whose status this request must not show
    };

    // One worker request. An error comes back sanitized. Takes no bridge lock of its own.
    Result<nlohmann::json> request(const ResolvedBackend& backend, std::string_view method,
                                   const nlohmann::json& params,
                                   std::chrono::milliseconds time_limit,
                                   ProgressLines progress = ProgressLines::Apply);

    // request() with the limit read from one slot of the current time-outs, holding the read
    // lock of the time-outs until the request returns, so that a profile change waits for it.
    using TimeoutSlot = std::chrono::seconds OperationTimeouts::*;
    Result<nlohmann::json> request_with_timeout(const ResolvedBackend& backend,
                                                std::string_view method,
                                                const nlohmann::json& params, TimeoutSlot slot,
                                                ProgressLines progress = ProgressLines::Apply);

    // A copy of the selected phone, or NoDevice "Connect and authorize an iPhone before
    // continuing.".
    Result<SelectedDevice> selected_device() const;
    void set_selected(std::optional<SelectedDevice> device);

    // The operation-lock conventions. try_operation() either holds the lock or fails at once with
    // the Busy text; cancel_and_wait() cancels the running operation, waits for the lock, then
    // clears the cancellation.
    using OperationLock = std::unique_lock<runtime::FifoMutex>;
    Result<OperationLock> try_operation();
    OperationLock cancel_and_wait();

    // The report that environment() and repair_setup() return.
    EnvironmentReport bundled_environment_report();

    // The restore-pending half of refresh(): reads the phone without giving up the restore
    // requirement. Never fails. The caller holds the operation lock.
    DeviceStatus refresh_identity_preserving_recovery();

    // Turns the worker's simulation status into a status change. The caller holds the operation
    // lock.
    Result<DeviceStatus> apply_worker_simulation_status(const nlohmann::json& result);

    // Sends "pair" and succeeds only when the worker confirms the pairing.
    Result<void> request_trust(const ResolvedBackend& backend, const RawUdid& udid);

    struct GuardedMachine {
        explicit GuardedMachine(DeviceStateMachine first) : machine(std::move(first)) {}
        std::mutex mutex;
        DeviceStateMachine machine;
    };
    // The executable that passed its version check, by path and file identity.
    struct VerifiedSidecar {
        std::filesystem::path path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        bool operator==(const VerifiedSidecar&) const = default;
    };

    static std::optional<VerifiedSidecar> identify(const std::filesystem::path& path);
    bool is_verified(const std::optional<VerifiedSidecar>& identity) const;
    void forget_verified_sidecar();
    Result<DeviceStatus> refresh_normal();
    Result<DeviceStatus> refresh_restore_pending(const DeviceStatus& status);
    DeviceStatus trust_flow(const ResolvedBackend& backend, const RawUdid& udid, DeviceInfo device);

    // Start, stop, pause and resume (location_start.cpp, location_stop.cpp, pause_resume.cpp).
    // The caller holds the operation lock.
    BridgeError compensate_uncertain_start(BridgeError start_error, const ResolvedBackend& backend,
                                           const SelectedDevice& device);
    BridgeError fail_after_definite_outcome(BridgeError start_error);
    Result<DeviceStatus> stop_simulation_locked(const ResolvedBackend& backend);
    Result<SelectedDevice> restoration_device(const ResolvedBackend& backend);
    Result<DeviceStatus> control_simulation(std::string_view method);

    // Field order follows the lock order where it matters.
    std::shared_ptr<GuardedMachine> state_machine_;
    mutable std::mutex selected_mutex_;
    std::optional<SelectedDevice> selected_;  // guarded by selected_mutex_
    runtime::FifoMutex operation_lock_;
    runtime::FifoMutex backend_check_lock_;
    runtime::FairSharedMutex timeouts_lock_;
    OperationTimeouts timeouts_;  // guarded by timeouts_lock_
    PythonLocator locator_;
    std::shared_ptr<CommandExecutor> runner_;
    std::shared_ptr<MobileWorker> worker_;
    Redactor redactor_;
    RecoveryMarker recovery_marker_;
    std::shared_ptr<const StatusListener> status_listener_;  // null when none was given
    mutable std::mutex verified_mutex_;
    std::optional<VerifiedSidecar> verified_sidecar_;  // guarded by verified_mutex_
};

}  // namespace quorvane

// The shell's arbiter between device operations, the application's shutdown and an update install.
//
// Every piece of native work that must not overlap with the others in the wrong way asks the
// coordinator for a lease first and holds it until the work has ended. The coordinator also mirrors
// the two facts of the latest device status that quitting and updating depend on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane {

// The answer to a refused device operation or shutdown.
inline constexpr std::string_view kLeaseRefusal =
    "Quorvane is closing or installing an app update. Wait for it to finish, then try again.";

enum class NativeOperationKind : std::uint8_t {
    DeviceOperation = 0,
    Shutdown = 1,
    UpdateInstall = 2,
};

// The lease bookkeeping and the mirrored status facts, guarded by the coordinator's mutex.
struct NativeOperationState {
    std::optional<std::uint64_t> shutdown_lease;
    std::optional<std::uint64_t> update_install_lease;
    std::vector<std::uint64_t> device_operations;  // in grant order
    std::uint64_t next_lease_id = 0;               // the last id given out
    bool restore_required = false;
    bool device_busy = false;
    bool restart_authorized = false;
};

class ShutdownCoordinator;
class DeviceBridge;

// The managed state every command body and the run-event callback read; registered once at setup.
struct BackendState {
    std::shared_ptr<DeviceBridge> bridge;
    std::shared_ptr<ShutdownCoordinator> coordinator;
};

// A claim on the coordinator. Move-only; released exactly once, when destroyed.
class NativeOperationLease {
  public:
    NativeOperationLease(NativeOperationLease&& other) noexcept;
    NativeOperationLease& operator=(NativeOperationLease&& other) noexcept;
    NativeOperationLease(const NativeOperationLease&) = delete;
    NativeOperationLease& operator=(const NativeOperationLease&) = delete;
    ~NativeOperationLease();

    std::uint64_t id() const { return id_; }
    NativeOperationKind kind() const { return kind_; }

    // True only for the current update-install lease while nothing else stands in the way.
    bool update_install_is_safe() const;
    // The same test; when it holds, the restart that follows the install may pass the exit hold.
    bool authorize_update_restart() const;

  private:
    friend class ShutdownCoordinator;
    NativeOperationLease(std::shared_ptr<ShutdownCoordinator> coordinator, std::uint64_t id,
                         NativeOperationKind kind);
    void release();

    std::shared_ptr<ShutdownCoordinator> coordinator_;  // empty once moved from
    std::uint64_t id_;
    NativeOperationKind kind_;
};

class ShutdownCoordinator : public std::enable_shared_from_this<ShutdownCoordinator> {
  public:
    // Leases keep the coordinator alive, so it only exists behind a shared pointer.
    static std::shared_ptr<ShutdownCoordinator> create();

    // Refused (empty; the caller answers kLeaseRefusal) once the exit is approved or while a
    // shutdown or an update install holds its lease.
    std::optional<NativeOperationLease> begin_device_operation();
    std::optional<NativeOperationLease> begin_shutdown();
    // Refused while anything at all stands in the way of replacing the application.
    std::optional<NativeOperationLease> begin_update_install();
    // Whether an exit request is the restart of an authorized update install.
    bool update_restart_authorized() const;

    // Written by the status forwarder for every new device status.
    void record_status(bool restore_required, bool device_busy);
    bool restore_required() const;

    bool skip_restore_on_quit() const { return skip_restore_on_quit_.load(); }
    void set_skip_restore_on_quit() { skip_restore_on_quit_.exchange(true); }

    // Test-and-set: true when this call started the quit, false when one was already running.
    bool try_begin_quit() { return !quit_in_progress_.exchange(true); }
    void end_quit() { quit_in_progress_.exchange(false); }
    bool quit_in_progress() const { return quit_in_progress_.load(); }

    bool exit_approved() const { return exit_approved_.load(); }
    void approve_exit();

    // An exit request refused while an update installs. Remembered only while the update-install
    // lease is held, and forgotten with it, so that the install, when it answers instead of
    // restarting, can tell the page why Quorvane did not quit.
    void record_exit_refused();
    // Whether an exit was refused during the current install; clears the record.
    bool take_exit_refused();

    // A copy of the bookkeeping, for diagnostics and tests.
    NativeOperationState state() const;

  private:
    ShutdownCoordinator() = default;
    friend class NativeOperationLease;

    bool install_is_safe_locked(std::uint64_t id) const;
    NativeOperationLease grant_locked(NativeOperationKind kind);
    void release(std::uint64_t id, NativeOperationKind kind);

    mutable std::mutex mutex_;
    NativeOperationState state_;
    bool exit_refused_during_install_ = false;
    std::atomic<bool> skip_restore_on_quit_{false};
    std::atomic<bool> quit_in_progress_{false};
    std::atomic<bool> exit_approved_{false};
};

}  // namespace quorvane

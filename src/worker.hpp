// Worker supervision: the one long-lived device worker process and the requests sent to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge_error.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/fifo_mutex.hpp"
#include "worker_protocol.hpp"

namespace quorvane {

// The worker executable, started without arguments.
struct Sidecar {
    std::filesystem::path path;
    bool operator==(const Sidecar&) const = default;
};

// How the worker is started; handed to every worker request. Its one form is a sidecar executable.
using ResolvedBackend = std::variant<Sidecar>;

// The cancellation state of the current device operation: a shared atomic flag and a notifier
// that wakes every request waiting on it. Copies share both; a default-constructed token is fresh.
using OperationCancellationToken = runtime::CancellationToken;

// Called once for each accepted progress line, in order, on the requesting thread, while the
// worker lock is held; never after the request has returned. It must not call back into the
// MobileWorker. An exception escaping it fails the request ("The bridge progress handler failed
// safely.") and discards the worker. An empty function receives nothing.
using ProgressCallback = std::function<void(const WorkerProgress&)>;

// The device worker as the bridge sees it. Every operation blocks its calling thread; any number
// of threads may call at once.
class MobileWorker {
  public:
    virtual ~MobileWorker() = default;

    // Sends one request and waits for its reply's result, within one time limit that bounds the
    // wait for the worker and the exchange together. Starts a worker process when none runs.
    virtual Result<nlohmann::json> request_with_progress(const ResolvedBackend& backend,
                                                         std::string_view method,
                                                         const nlohmann::json& params,
                                                         std::chrono::milliseconds time_limit,
                                                         const ProgressCallback& on_progress) = 0;
    // Waits for a running request to settle, then closes the worker's input, waits for it to exit
    // and escalates to SIGTERM and SIGKILL of its process group.
    virtual void stop_gracefully() = 0;
    // Waits for a running request to settle, then kills the worker's process group at once.
    virtual void stop_without_restore() = 0;
    // True while a worker process is held and has not exited.
    virtual bool is_running() = 0;
    // Installs a fresh cancellation token; requests already running keep the one they took.
    virtual void begin_operation() = 0;
    // Cancels the current token: running requests that took it end with Cancelled, and so does
    // every new request until clear_cancellation or begin_operation.
    virtual void cancel_current() = 0;
    // Clears the current token's flag; wakes nobody.
    virtual void clear_cancellation() = 0;
};

// Waits of a worker stop; the defaults are the product's, tests scale them down.
struct WorkerSettings {
    std::chrono::milliseconds graceful_exit_wait{8'000};  // after closing the worker's input
    std::chrono::milliseconds group_signal_wait{3'000};   // after signalling its process group
    std::chrono::milliseconds final_kill_wait{1'000};     // after the last SIGKILL
    // After the worker's output ended, how long its standard error may take to reach the end too,
    // so that the details of the failure carry the worker's last words.
    std::chrono::milliseconds stderr_settle_wait{1'000};
};

struct WorkerProcess;

// The one MobileWorker: holds at most one worker process at a time. No descendant of a worker
// outlives it: stopping, discarding or releasing a worker always ends with SIGKILL to its whole
// process group. Destroying the supervisor kills a worker that is still held.
class WorkerSupervisor final : public MobileWorker {
  public:
    explicit WorkerSupervisor(WorkerSettings settings = {});
    ~WorkerSupervisor() override;
    WorkerSupervisor(const WorkerSupervisor&) = delete;
    WorkerSupervisor& operator=(const WorkerSupervisor&) = delete;

    Result<nlohmann::json> request_with_progress(const ResolvedBackend& backend,
                                                 std::string_view method,
                                                 const nlohmann::json& params,
                                                 std::chrono::milliseconds time_limit,
                                                 const ProgressCallback& on_progress) override;
    void stop_gracefully() override;
    void stop_without_restore() override;
    bool is_running() override;
    void begin_operation() override;
    void cancel_current() override;
    void clear_cancellation() override;

    // A copy of the current token.
    OperationCancellationToken current_cancellation_token() const;

    // The process id of the held worker, when one is held; for diagnostics and tests.
    std::optional<int> worker_pid();

    // Requests queued behind the one that holds the worker; for tests that must act while a
    // request waits.
    std::size_t queued_requests() const { return worker_lock_.waiting(); }

  private:
    struct TerminalGuard;
    Result<nlohmann::json, RequestFailure> request_internal(const ResolvedBackend& backend,
                                                            std::string_view method,
                                                            const nlohmann::json& params,
                                                            std::chrono::milliseconds time_limit,
                                                            const ProgressCallback& on_progress,
                                                            TerminalGuard& guard);
    void stop_held_worker(bool graceful);

    WorkerSettings settings_;
    runtime::FifoMutex worker_lock_;
    std::unique_ptr<WorkerProcess> current_worker_;  // guarded by worker_lock_
    mutable std::mutex token_mutex_;
    OperationCancellationToken current_token_;  // guarded by token_mutex_
};

// The error of a time-out: "The iPhone did not respond before the operation timed out.", with
// details "Last bridge stage: <stage>." and "Captured bridge stderr: <trimmed text>" (each when
// there is something to say, joined by one blank).
BridgeError worker_timeout(const std::optional<std::string>& stage, std::string_view captured);

}  // namespace quorvane

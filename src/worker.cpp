#include "worker.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "process.hpp"
#include "uuid.hpp"
#include "worker_exchange.hpp"

namespace quorvane {

namespace {

using nlohmann::json;
using runtime::Clock;
using runtime::Deadline;
using runtime::Notifier;
using worker_detail::cancelled_error;

constexpr const char* kTimeoutMessage =
    "The iPhone did not respond before the operation timed out.";

Result<std::unique_ptr<WorkerProcess>> spawn_worker(const ResolvedBackend& backend) {
    const std::filesystem::path& path = std::get<Sidecar>(backend).path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return BridgeError(BridgeErrorCode::BridgeMissing,
                           "The bundled Quorvane device bridge is missing.");
    }
    auto spawned = ChildProcess::spawn(path, {});
    if (!spawned) {
        return BridgeError(BridgeErrorCode::BridgeMissing,
                           "Quorvane could not start its device bridge.", spawned.error().text);
    }
    try {
        return std::make_unique<WorkerProcess>(std::move(spawned->first),
                                               std::move(spawned->second));
    } catch (const std::system_error& error) {
        // The child handle was released on the way out, which killed the process.
        return BridgeError(BridgeErrorCode::BridgeMissing,
                           "Quorvane could not start its device bridge.", error.what());
    }
}

// The escalation of a stop; never runs under the worker lock.
void stop_worker(std::unique_ptr<WorkerProcess> worker, bool graceful,
                 const WorkerSettings& settings) {
    using Wait = ChildProcess::Wait;
    ChildProcess& child = worker->child;
    bool exited = false;
    if (graceful) {
        worker->stdin_pipe.reset();
        exited = child.wait_until(Clock::now() + settings.graceful_exit_wait) == Wait::exited;
    }
    if (!exited) {
        // The group also holds the processes the worker started.
        child.signal_group(graceful ? SIGTERM : SIGKILL);
        exited = child.wait_until(Clock::now() + settings.group_signal_wait) == Wait::exited;
    }
    if (!exited) {
        child.signal_group(SIGKILL);
        child.signal_leader(SIGKILL);
        (void)child.wait_until(Clock::now() + settings.final_kill_wait);
    }
    worker.reset();  // kills what is left of the group and collects the worker
}

// Disposes of a worker taken from an abandoned request without waiting for it.
void discard_worker_after_panic(std::unique_ptr<WorkerProcess> worker,
                                const WorkerSettings& settings) {
    worker->child.signal_group(SIGKILL);
    try {
        std::thread([worker = std::move(worker), settings]() mutable {
            stop_worker(std::move(worker), false, settings);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: release it here, which kills and collects it.
    }
}

}  // namespace

BridgeError worker_timeout(const std::optional<std::string>& stage, std::string_view captured) {
    std::string details;
    if (stage) {
        details = "Last bridge stage: " + *stage + ".";
    }
    if (const std::string_view text = trim(captured); !text.empty()) {
        if (!details.empty()) {
            details += ' ';
        }
        details += "Captured bridge stderr: ";
        details += text;
    }
    BridgeError error(BridgeErrorCode::Timeout, kTimeoutMessage);
    if (!details.empty()) {
        error.details = std::move(details);
    }
    return error;
}

// Kills the worker of a request that was abandoned while it used the worker (an exception
// unwound it); a request that settles marks the guard finished first.
struct WorkerSupervisor::TerminalGuard {
    WorkerSupervisor& supervisor;
    bool armed = false;
    bool finished = false;

    ~TerminalGuard() {
        if (!armed || finished || !supervisor.worker_lock_.try_lock()) {
            return;
        }
        std::unique_ptr<WorkerProcess> worker = std::move(supervisor.current_worker_);
        supervisor.worker_lock_.unlock();
        if (worker) {
            discard_worker_after_panic(std::move(worker), supervisor.settings_);
        }
    }
};

WorkerSupervisor::WorkerSupervisor(WorkerSettings settings) : settings_(settings) {}

WorkerSupervisor::~WorkerSupervisor() {
    if (worker_lock_.try_lock()) {
        current_worker_.reset();  // kills the worker's process group and collects it
        worker_lock_.unlock();
    }
}

Result<json> WorkerSupervisor::request_with_progress(const ResolvedBackend& backend,
                                                     std::string_view method, const json& params,
                                                     std::chrono::milliseconds time_limit,
                                                     const ProgressCallback& on_progress) {
    try {
        TerminalGuard guard{*this};
        auto outcome = request_internal(backend, method, params, time_limit, on_progress, guard);
        if (!outcome) {
            return std::move(outcome).error().error;
        }
        return std::move(outcome).value();
    } catch (const std::exception& error) {
        return BridgeError(BridgeErrorCode::Internal,
                           "Quorvane could not complete a device request.", error.what());
    }
}

Result<json, RequestFailure> WorkerSupervisor::request_internal(
    const ResolvedBackend& backend, std::string_view method, const json& params,
    std::chrono::milliseconds time_limit, const ProgressCallback& on_progress,
    TerminalGuard& guard) {
    const Deadline deadline = runtime::deadline_after(time_limit);
    const std::string request_id = new_uuid_v4();
    const OperationCancellationToken token = current_cancellation_token();

    auto line = encode_request(request_id, method, params);
    if (!line) {
        guard.finished = true;
        return std::move(line).error();
    }

    // Registered before the flag is tested, so that a cancellation in between is not missed.
    Notifier::Waiter cancel(token.notifier());
    if (token.is_cancelled()) {
        return RequestFailure{cancelled_error(), false};
    }
    switch (worker_lock_.lock_until(deadline, &cancel)) {
        case runtime::FifoMutex::Acquire::interrupted:
            return RequestFailure{cancelled_error(), false};
        case runtime::FifoMutex::Acquire::timed_out:
            return RequestFailure{worker_timeout(std::nullopt, {}), false};
        case runtime::FifoMutex::Acquire::acquired:
            break;
    }
    std::unique_lock lock(worker_lock_, std::adopt_lock);
    if (token.is_cancelled()) {
        return RequestFailure{cancelled_error(), false};
    }
    if (Clock::now() >= deadline) {
        return RequestFailure{worker_timeout(std::nullopt, {}), false};
    }
    guard.armed = true;

    if (current_worker_) {
        auto exited = current_worker_->child.has_exited();
        if (!exited || *exited) {
            current_worker_.reset();  // kills what is left of its group and collects it
        }
    }
    if (!current_worker_) {
        auto spawned = spawn_worker(backend);
        if (!spawned) {
            guard.finished = true;
            return RequestFailure{std::move(spawned).error(), false};
        }
        current_worker_ = std::move(spawned).value();
    }

    Result<json, RequestFailure> outcome =
        token.is_cancelled() ? Result<json, RequestFailure>(RequestFailure{cancelled_error(), true})
                             : worker_detail::exchange(*current_worker_, *line, request_id,
                                                       deadline, cancel, on_progress, settings_);
    guard.finished = true;

    if (outcome || !outcome.error().discard_worker) {
        return outcome;
    }
    std::unique_ptr<WorkerProcess> broken = std::move(current_worker_);
    lock.unlock();  // another request may start a new worker while this one is killed
    stop_worker(std::move(broken), false, settings_);
    return outcome;
}

void WorkerSupervisor::stop_held_worker(bool graceful) {
    std::unique_ptr<WorkerProcess> worker;
    {
        std::lock_guard lock(worker_lock_);
        worker = std::move(current_worker_);
    }
    if (worker) {
        stop_worker(std::move(worker), graceful, settings_);
    }
}

void WorkerSupervisor::stop_gracefully() {
    stop_held_worker(true);
}

void WorkerSupervisor::stop_without_restore() {
    stop_held_worker(false);
}

bool WorkerSupervisor::is_running() {
    std::lock_guard lock(worker_lock_);
    if (!current_worker_) {
        return false;
    }
    auto exited = current_worker_->child.has_exited();
    return exited && !*exited;
}

std::optional<int> WorkerSupervisor::worker_pid() {
    std::lock_guard lock(worker_lock_);
    if (!current_worker_) {
        return std::nullopt;
    }
    return current_worker_->child.pid();
}

void WorkerSupervisor::begin_operation() {
    OperationCancellationToken fresh;
    std::lock_guard lock(token_mutex_);
    current_token_ = std::move(fresh);
}

void WorkerSupervisor::cancel_current() {
    current_cancellation_token().cancel();
}

void WorkerSupervisor::clear_cancellation() {
    current_cancellation_token().clear();
}

OperationCancellationToken WorkerSupervisor::current_cancellation_token() const {
    std::lock_guard lock(token_mutex_);
    return current_token_;
}

}  // namespace quorvane

// The request engine's exchange with a running worker: the request line written, then the
// worker's lines read until the reply, within the request's deadline and until its cancellation
// fires. The worker supervision owns the worker; an exchange only uses it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "line_reader.hpp"
#include "process.hpp"
#include "runtime/notifier.hpp"
#include "runtime/parker.hpp"
#include "stderr_capture.hpp"
#include "worker.hpp"

namespace quorvane {

// One running worker.
struct WorkerProcess {
    ChildProcess child;
    UniqueFd stdin_pipe;
    worker_detail::LineReader stdout_reader;
    worker_detail::StderrCapture stderr_capture;

    WorkerProcess(ChildProcess process, ChildProcess::Pipes pipes)
        : child(std::move(process)),
          stdin_pipe(std::move(pipes.stdin_write)),
          stdout_reader(std::move(pipes.stdout_read)),
          stderr_capture(std::move(pipes.stderr_read)) {}

    // Releasing a worker stops its drain and kills whatever is left of its process group; the
    // child handle does the killing.
    ~WorkerProcess() { stderr_capture.stop(); }
};

namespace worker_detail {

// "The current device operation was cancelled."
BridgeError cancelled_error();

// Runs one exchange with `worker` for the request `request_id`, whose line is `request_line`.
// Hands each accepted progress line to `on_progress`. A failure that leaves the worker unfit for
// another request says so (RequestFailure::discard_worker).
Result<nlohmann::json, RequestFailure> exchange(
    WorkerProcess& worker, const std::string& request_line, std::string_view request_id,
    runtime::Deadline deadline, const runtime::Notifier::Waiter& cancel,
    const ProgressCallback& on_progress, const WorkerSettings& settings);

}  // namespace worker_detail

}  // namespace quorvane

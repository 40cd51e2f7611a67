#include "worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "process.hpp"
#include "uuid.hpp"

namespace quorvane {

namespace {

using nlohmann::json;
using runtime::Clock;
using runtime::Deadline;
using runtime::Notifier;

constexpr std::size_t kStdoutBufferBytes = 65'536;  // a whole pipe's worth
constexpr std::size_t kStderrReadBytes = 2'048;
constexpr std::size_t kStderrLimitBytes = 131'072;

constexpr const char* kTimeoutMessage =
    "The iPhone did not respond before the operation timed out.";
constexpr const char* kCancelledMessage = "The current device operation was cancelled.";
constexpr const char* kInterruptedMessage = "The connection to the device bridge was interrupted.";

BridgeError cancelled_error() {
    return BridgeError(BridgeErrorCode::Cancelled, kCancelledMessage);
}

RequestFailure cancelled_failure() {
    return RequestFailure{cancelled_error(), true};
}

RequestFailure discard(BridgeErrorCode code, std::string message,
                       std::optional<std::string> details = std::nullopt) {
    BridgeError error(code, std::move(message));
    error.details = std::move(details);
    return RequestFailure{std::move(error), true};
}

Deadline deadline_after(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) {
        return Deadline::max();
    }
    return now + limit;
}

enum class Readiness { ready, cancelled, timed_out };

// Waits until `fd` is ready for `events`, the cancellation fires, or the deadline passes.
Readiness wait_for_fd(int fd, short events, Deadline deadline, const Notifier::Waiter& cancel) {
    runtime::Parker& parker = runtime::Parker::current();
    std::array<pollfd, 2> entries{pollfd{fd, events, 0}, pollfd{parker.fd(), POLLIN, 0}};
    const timespec timeout = runtime::remaining_until(deadline);
    const bool forever = deadline == Deadline::max();
    const int ready =
        ::ppoll(entries.data(), entries.size(), forever ? nullptr : &timeout, nullptr);
    if (ready > 0 && entries[1].revents != 0) {
        parker.consume();
    }
    if (cancel.fired()) {
        return Readiness::cancelled;
    }
    if (ready > 0 && entries[0].revents != 0) {
        return Readiness::ready;
    }
    return Clock::now() >= deadline ? Readiness::timed_out : Readiness::ready;
}

}  // namespace

namespace worker_detail {

// The worker's standard error, the newest bytes kept, filled by a drain thread of its own.
class StderrCapture {
  public:
    explicit StderrCapture(UniqueFd fd) : fd_(std::move(fd)), tail_(kStderrLimitBytes) {
        if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        try {
            thread_ = std::thread([this] { drain(); });
        } catch (...) {
            ::close(stop_[0]);
            ::close(stop_[1]);
            throw;
        }
    }

    ~StderrCapture() {
        stop();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    void stop() {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)write_without_sigpipe(stop_[1], &byte, 1);
            thread_.join();
        }
    }

    // Everything still held, as text with invalid UTF-8 replaced.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return utf8::sanitize(tail_.bytes());
    }

    // Waits until the stream has ended, at most until the deadline.
    void wait_for_end(Deadline deadline) const {
        std::unique_lock lock(mutex_);
        ended_.wait_until(lock, deadline, [this] { return ended_flag_; });
    }

  private:
    void drain() {
        std::array<char, kStderrReadBytes> chunk;
        std::array<pollfd, 2> entries{pollfd{fd_.get(), POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
        for (;;) {
            const ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
            if (n > 0) {
                std::lock_guard lock(mutex_);
                tail_.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) {
                    break;
                }
                if (entries[1].revents != 0) {
                    break;  // stopped
                }
                continue;
            }
            break;  // end of stream or a read error: what was captured stays
        }
        std::lock_guard lock(mutex_);
        ended_flag_ = true;
        ended_.notify_all();
    }

    UniqueFd fd_;
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    ByteTail tail_;            // guarded by mutex_
    bool ended_flag_ = false;  // guarded by mutex_
    std::thread thread_;
};

// Buffered reading of the worker's output, one line at a time, without blocking. Reads as much
// as the pipe holds at once; a line that lies whole in the buffer is handed out in place.
class LineReader {
  public:
    enum class Status { line, need_more, ended_before_line, oversized, incomplete, failed };

    explicit LineReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[kStdoutBufferBytes]) {}

    int fd() const { return fd_.get(); }

    // On `line`, sets `line` to the next line, its line feed included; the view holds until the
    // next call or release_line(). need_more: wait for the descriptor and call again.
    Status next_line(std::string_view& line, int& error) {
        if (assembled_) {
            release_line();
        }
        for (;;) {
            if (begin_ < end_) {
                const char* start = buffer_.get() + begin_;
                const auto* feed =
                    static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
                const std::size_t take = feed ? (feed - start) + 1 : end_ - begin_;
                if (partial_.size() + take > kMaxWorkerLineBytes) {
                    return Status::oversized;
                }
                begin_ += take;
                if (feed && partial_.empty()) {
                    line = std::string_view(start, take);
                    return Status::line;
                }
                partial_.append(start, take);
                if (feed) {
                    assembled_ = true;
                    line = partial_;
                    return Status::line;
                }
                continue;
            }
            if (ended_) {
                return partial_.empty() ? Status::ended_before_line : Status::incomplete;
            }
            const ssize_t n = ::read(fd_.get(), buffer_.get(), kStdoutBufferBytes);
            if (n > 0) {
                begin_ = 0;
                end_ = static_cast<std::size_t>(n);
            } else if (n == 0) {
                ended_ = true;
            } else if (errno == EAGAIN) {
                return Status::need_more;
            } else if (errno != EINTR) {
                error = errno;
                return Status::failed;
            }
        }
    }

    // Lets go of a line that had to be put together from several reads; a long one's memory
    // goes back at once.
    void release_line() {
        assembled_ = false;
        if (partial_.capacity() > kStdoutBufferBytes) {
            partial_ = std::string();
        } else {
            partial_.clear();
        }
    }

  private:
    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
    std::string partial_;     // a line begun in an earlier read
    bool assembled_ = false;  // partial_ holds the line last handed out
};

}  // namespace worker_detail

using worker_detail::LineReader;
using worker_detail::StderrCapture;

// One running worker.
struct WorkerProcess {
    ChildProcess child;
    UniqueFd stdin_pipe;
    LineReader stdout_reader;
    StderrCapture stderr_capture;

    WorkerProcess(ChildProcess process, ChildProcess::Pipes pipes)
        : child(std::move(process)),
          stdin_pipe(std::move(pipes.stdin_write)),
          stdout_reader(std::move(pipes.stdout_read)),
          stderr_capture(std::move(pipes.stderr_read)) {}

    // Releasing a worker stops its drain and kills whatever is left of its process group; the
    // child handle does the killing.
    ~WorkerProcess() { stderr_capture.stop(); }
};

namespace {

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

namespace {

// The exchange with the held worker: write the request line, then read lines until the reply.
class Exchange {
  public:
    Exchange(WorkerProcess& worker, const std::string& request_line, std::string_view request_id,
             Deadline deadline, const Notifier::Waiter& cancel, const ProgressCallback& on_progress,
             const WorkerSettings& settings)
        : worker_(worker),
          request_line_(request_line),
          request_id_(request_id),
          deadline_(deadline),
          cancel_(cancel),
          on_progress_(on_progress),
          settings_(settings) {}

    Result<json, RequestFailure> run() {
        for (;;) {
            if (cancel_.fired()) {
                return cancelled_failure();
            }
            if (auto settled = advance()) {
                return std::move(*settled);
            }
            if (Clock::now() >= deadline_) {
                return timed_out();
            }
            if (blocked_on_ != 0) {
                const int fd =
                    blocked_on_ == POLLOUT ? worker_.stdin_pipe.get() : worker_.stdout_reader.fd();
                // Whatever woke it, the loop looks again in its fixed order: cancellation, then
                // the exchange (an answer already readable at the deadline still counts), then
                // the deadline.
                (void)wait_for_fd(fd, blocked_on_, deadline_, cancel_);
            }
        }
    }

  private:
    using Step = std::optional<Result<json, RequestFailure>>;

    // One step without blocking: some bytes written, or one line read and interpreted.
    // Sets blocked_on_ when the step could not proceed.
    Step advance() {
        blocked_on_ = 0;
        if (written_ < request_line_.size()) {
            return write_some();
        }
        return read_line();
    }

    Step write_some() {
        const ssize_t n =
            write_without_sigpipe(worker_.stdin_pipe.get(), request_line_.data() + written_,
                                  request_line_.size() - written_);
        if (n > 0) {
            written_ += static_cast<std::size_t>(n);
            return std::nullopt;
        }
        if (n == 0) {
            return discard(BridgeErrorCode::ConnectionFailed, kInterruptedMessage,
                           "failed to write whole buffer");
        }
        if (errno == EAGAIN || errno == EINTR) {
            blocked_on_ = errno == EAGAIN ? POLLOUT : 0;
            return std::nullopt;
        }
        return discard(BridgeErrorCode::ConnectionFailed, kInterruptedMessage,
                       os_error(errno).text);
    }

    Step read_line() {
        int error = 0;
        std::string_view line;
        switch (worker_.stdout_reader.next_line(line, error)) {
            case LineReader::Status::need_more:
                blocked_on_ = POLLIN;
                return std::nullopt;
            case LineReader::Status::failed:
                return discard(BridgeErrorCode::ConnectionFailed, kInterruptedMessage,
                               os_error(error).text);
            case LineReader::Status::ended_before_line: {
                const auto settle =
                    std::min(deadline_, deadline_after(settings_.stderr_settle_wait));
                worker_.stderr_capture.wait_for_end(settle);
                return discard(BridgeErrorCode::Internal, "The device bridge stopped unexpectedly.",
                               worker_.stderr_capture.text());
            }
            case LineReader::Status::oversized:
                return discard(BridgeErrorCode::InvalidResponse,
                               "The device bridge returned an oversized response.");
            case LineReader::Status::incomplete:
                return discard(BridgeErrorCode::InvalidResponse,
                               "The device bridge returned an incomplete response.");
            case LineReader::Status::line:
                break;
        }
        WorkerLine meaning = read_worker_line(line, request_id_);
        worker_.stdout_reader.release_line();  // released before the callback runs
        if (auto* reply = std::get_if<WorkerReply>(&meaning)) {
            return Result<json, RequestFailure>(std::move(reply->result));
        }
        if (auto* failure = std::get_if<RequestFailure>(&meaning)) {
            return Result<json, RequestFailure>(std::move(*failure));
        }
        return deliver(std::get<WorkerProgress>(meaning));
    }

    Step deliver(const WorkerProgress& progress) {
        last_stage_ = progress.stage;
        if (!on_progress_) {
            return std::nullopt;
        }
        try {
            on_progress_(progress);
        } catch (...) {
            return discard(BridgeErrorCode::Internal, "The bridge progress handler failed safely.");
        }
        return std::nullopt;
    }

    RequestFailure timed_out() const {
        return RequestFailure{worker_timeout(last_stage_, worker_.stderr_capture.text()), true};
    }

    WorkerProcess& worker_;
    const std::string& request_line_;
    std::string_view request_id_;
    Deadline deadline_;
    const Notifier::Waiter& cancel_;
    const ProgressCallback& on_progress_;
    const WorkerSettings& settings_;
    std::size_t written_ = 0;
    std::optional<std::string> last_stage_;
    short blocked_on_ = 0;
};

}  // namespace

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
    const Deadline deadline = deadline_after(time_limit);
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

    Result<json, RequestFailure> outcome = token.is_cancelled()
                                               ? Result<json, RequestFailure>(cancelled_failure())
                                               : Exchange(*current_worker_, *line, request_id,
                                                          deadline, cancel, on_progress, settings_)
                                                     .run();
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

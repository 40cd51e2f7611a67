#include "worker_exchange.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "worker_protocol.hpp"

namespace quorvane::worker_detail {

namespace {

using nlohmann::json;
using runtime::Clock;
using runtime::Deadline;
using runtime::Notifier;

constexpr const char* kCancelledMessage = "The current device operation was cancelled.";
constexpr const char* kInterruptedMessage = "The connection to the device bridge was interrupted.";

RequestFailure cancelled_failure() {
    return RequestFailure{cancelled_error(), true};
}

RequestFailure discard(BridgeErrorCode code, std::string message,
                       std::optional<std::string> details = std::nullopt) {
    BridgeError error(code, std::move(message));
    error.details = std::move(details);
    return RequestFailure{std::move(error), true};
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
                    std::min(deadline_, runtime::deadline_after(settings_.stderr_settle_wait));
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

BridgeError cancelled_error() {
    return BridgeError(BridgeErrorCode::Cancelled, kCancelledMessage);
}

Result<json, RequestFailure> exchange(WorkerProcess& worker, const std::string& request_line,
                                      std::string_view request_id, Deadline deadline,
                                      const Notifier::Waiter& cancel,
                                      const ProgressCallback& on_progress,
                                      const WorkerSettings& settings) {
    return Exchange(worker, request_line, request_id, deadline, cancel, on_progress, settings)
        .run();
}

}  // namespace quorvane::worker_detail

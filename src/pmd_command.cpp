#include "pmd_command.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/utf8.hpp"
#include "process.hpp"

namespace quorvane {

namespace {

using runtime::Clock;
using runtime::Deadline;

constexpr std::size_t kReadChunk = 2'048;
// Without a process descriptor the exit is looked at this often while output is awaited.
constexpr auto kExitPollSlice = std::chrono::milliseconds(5);

// One output stream of the command and the newest bytes it wrote.
struct Capture {
    UniqueFd fd;
    ByteTail tail;
    bool open() const { return static_cast<bool>(fd); }
};

// Reads what is available now; closes the stream at its end or on a read error.
void drain_available(Capture& capture) {
    std::array<char, kReadChunk> chunk;
    while (capture.open()) {
        const ssize_t n = ::read(capture.fd.get(), chunk.data(), chunk.size());
        if (n > 0) {
            capture.tail.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        capture.fd.reset();
    }
}

// Waits until one of the open streams or the child's exit descriptor is ready, or the deadline.
void wait_for_activity(std::array<Capture*, 2> streams, int exit_fd, Deadline deadline) {
    std::array<pollfd, 3> entries{};
    nfds_t count = 0;
    for (Capture* stream : streams) {
        if (stream->open()) {
            entries[count++] = pollfd{stream->fd.get(), POLLIN, 0};
        }
    }
    if (exit_fd >= 0) {
        entries[count++] = pollfd{exit_fd, POLLIN, 0};
    } else {
        deadline = std::min(deadline, Clock::now() + kExitPollSlice);
    }
    const timespec timeout = runtime::remaining_until(deadline);
    ::ppoll(entries.data(), count, &timeout, nullptr);
}

// Keeps reading until `stream` ends or the deadline passes; the other stream is read meanwhile.
void drain_until_end(Capture& stream, Capture& other, Deadline deadline) {
    for (;;) {
        drain_available(stream);
        drain_available(other);
        if (!stream.open() || Clock::now() >= deadline) {
            return;
        }
        wait_for_activity({&stream, &other}, -1, deadline);
    }
}

void terminate_child(ChildProcess& child, const RunnerSettings& settings) {
    child.signal_group(SIGTERM);
    const auto first = child.wait_until(Clock::now() + settings.terminate_wait);
    if (first == ChildProcess::Wait::timed_out) {
        child.signal_group(SIGKILL);
        child.signal_leader(SIGKILL);
        (void)child.wait_until(Clock::now() + settings.kill_wait);
    }
    std::this_thread::sleep_for(settings.terminate_pause);
}

}  // namespace

Result<ProcessOutput> ProcessRunner::run_command(const CommandInvocation& invocation) {
    auto spawned = ChildProcess::spawn(invocation.program, invocation.args);
    if (!spawned) {
        return BridgeError(BridgeErrorCode::Internal,
                           "Quorvane could not start the device backend.", spawned.error().text);
    }
    ChildProcess child = std::move(spawned->first);
    ChildProcess::Pipes pipes = std::move(spawned->second);
    pipes.stdin_write.reset();  // the command reads end of input at once

    Capture out{std::move(pipes.stdout_read), ByteTail(settings_.capture_limit)};
    Capture err{std::move(pipes.stderr_read), ByteTail(settings_.capture_limit)};
    const Deadline deadline = Clock::now() + invocation.timeout;
    for (;;) {
        drain_available(out);
        drain_available(err);
        auto exited = child.has_exited();
        if (!exited) {
            terminate_child(child, settings_);
            return BridgeError(BridgeErrorCode::Internal,
                               "The device backend process could not be observed.",
                               exited.error().text);
        }
        if (*exited) {
            break;
        }
        if (Clock::now() >= deadline) {
            terminate_child(child, settings_);
            return BridgeError(BridgeErrorCode::Timeout,
                               "The device backend did not respond in time.");
        }
        wait_for_activity({&out, &err}, child.exit_fd(), deadline);
    }

    // The rest of the output may still be in the pipes; a process the command left behind may
    // hold them open, so each stream gets a bounded wait for its end.
    drain_until_end(out, err, Clock::now() + settings_.drain_wait);
    drain_until_end(err, out, Clock::now() + settings_.drain_wait);

    const std::optional<int> status = child.wait_status();
    ProcessOutput output;
    output.stdout_text = utf8::sanitize(out.tail.bytes());
    output.stderr_text = utf8::sanitize(err.tail.bytes());
    output.success = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return output;
}

}  // namespace quorvane

// Child processes for worker supervision: started as the leader of a process group of their own,
// with three pipes and the added environment, and never outliving their handle. Also the bounded
// byte buffers that keep the newest output of a child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge_error.hpp"
#include "runtime/parker.hpp"

namespace quorvane {

// An owned file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

// An operating-system failure, with the system's text for it (e.g. "Permission denied").
struct OsError {
    int code = 0;
    std::string text;
};
OsError os_error(int code);

// Keeps the newest `limit` bytes of everything appended. Not synchronised.
class ByteTail {
  public:
    explicit ByteTail(std::size_t limit) : limit_(limit) {}
    void append(std::string_view bytes);
    std::string_view bytes() const;  // at most `limit` bytes, oldest first
    std::size_t limit() const { return limit_; }

  private:
    std::size_t limit_;
    std::string data_;  // may hold up to twice the limit between compactions
};

// The environment every child process gets: the backend's own, with PYTHONUNBUFFERED=1,
// PYTHONIOENCODING=utf-8 and NO_COLOR=1 replacing inherited values of those names.
std::vector<std::string> child_environment();

// A running child. Its exit is only looked at, never collected, until the handle is released:
// so the child's process id, and with it the id of its process group, cannot be reused while the
// handle lives, and signals to the group never reach a stranger.
//
// Releasing the handle (destruction) kills the whole process group with SIGKILL, whatever state
// the child is in, then collects the child's exit; no descendant that stayed in the group
// outlives the handle. Should the backend die without releasing it, the group is killed within
// moments all the same (orphan_guard.hpp).
class ChildProcess {
  public:
    enum class Wait { exited, timed_out, failed };

    struct Pipes {
        UniqueFd stdin_write;
        UniqueFd stdout_read;
        UniqueFd stderr_read;
    };

    // Starts `program` with `args` (no shell), the three pipes and child_environment(), in the
    // backend's working directory, as the leader of a new process group. Every descriptor of the
    // backend but the three pipe ends is closed in the child. The parent's pipe ends are
    // non-blocking and close-on-exec.
    static Result<std::pair<ChildProcess, Pipes>, OsError> spawn(
        const std::filesystem::path& program, const std::vector<std::string>& args);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    pid_t process_group() const { return pgid_; }

    // Tests without waiting whether the child has exited; a failed test is an error.
    Result<bool, OsError> has_exited();
    // Waits for the child to exit, at most until the deadline.
    Wait wait_until(runtime::Deadline deadline);
    // The wait status (as from waitpid) once the child is known to have exited.
    std::optional<int> wait_status() const { return status_; }
    // A descriptor that becomes readable when the child exits, or -1 when the kernel offers none.
    int exit_fd() const { return pidfd_.get(); }

    // Signals the whole process group; failures (a group already gone included) are ignored.
    void signal_group(int signal);
    // Signals the child alone, as long as its exit has not been collected.
    void signal_leader(int signal);

  private:
    ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pgid_(pid), pidfd_(std::move(pidfd)) {}
    void release();

    pid_t pid_ = -1;
    pid_t pgid_ = -1;
    UniqueFd pidfd_;
    std::optional<int> status_;
    bool collected_ = false;  // the exit was collected by someone else
    // The orphan guard (orphan_guard.hpp): a member of the child's group that kills the group when
    // the backend ends without releasing the handle.
    pid_t guard_pid_ = -1;
    UniqueFd guard_pidfd_;
    UniqueFd guard_arm_;
};

// write(2) that turns a closed reader into EPIPE without raising SIGPIPE in the process.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

}  // namespace quorvane

#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "forking.hpp"
#include "orphan_guard.hpp"

extern char** environ;

namespace quorvane {

namespace {

using runtime::Clock;
using runtime::Deadline;

// How often a child's exit is looked at when the kernel offers no process descriptor.
constexpr auto kExitPollInterval = std::chrono::milliseconds(5);

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

Result<PipePair, OsError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return os_error(errno);
    }
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// What the forked child needs, prepared before the fork: it may only make system calls.
struct ChildSetup {
    int stdin_read;
    int stdout_write;
    int stderr_write;
    int guard_arm;     // the guard's write end: the child writes its own pid there
    int status_write;  // close-on-exec: carries errno when the exec fails, nothing otherwise
    const char* path;
    char* const* argv;
    char* const* envp;
};

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

[[noreturn]] void run_child(const ChildSetup& setup) {
    // Only async-signal-safe calls from here: the backend has other threads.
    ::setpgid(0, 0);
    const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));
    (void)!::write(setup.guard_arm, &self, sizeof self);
    // Default dispositions and an empty mask, whatever the backend set or the caller blocked.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::sigaction(signal, &fallback, nullptr);
        }
    }
    // Through descriptors above 2 first, so that a pipe end that is itself 0, 1 or 2 survives.
    const int in = ::fcntl(setup.stdin_read, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(setup.stdout_write, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(setup.stderr_write, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
        ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        const int error = errno;
        (void)!::write(setup.status_write, &error, sizeof error);
        ::_exit(127);
    }
    // Every other descriptor closes at the exec, whether or not the backend marked it so.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            if (fd != setup.status_write) {
                ::close(fd);
            }
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.path, setup.argv, setup.envp);
    const int error = errno;
    (void)!::write(setup.status_write, &error, sizeof error);
    ::_exit(127);
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

OsError os_error(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, possibly in a static buffer of its own.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return OsError{code, text};
}

void ByteTail::append(std::string_view bytes) {
    if (bytes.size() >= limit_) {
        data_.assign(bytes.substr(bytes.size() - limit_));
        return;
    }
    data_.append(bytes);
    if (data_.size() > 2 * limit_) {
        data_.erase(0, data_.size() - limit_);
    }
}

std::string_view ByteTail::bytes() const {
    std::string_view all = data_;
    return all.size() > limit_ ? all.substr(all.size() - limit_) : all;
}

std::vector<std::string> child_environment() {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAdded{{
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONIOENCODING", "utf-8"},
        {"NO_COLOR", "1"},
    }};
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [added, value] : kAdded) {
            replaced = replaced || name == added;
        }
        if (!replaced) {
            environment.emplace_back(text);
        }
    }
    for (const auto& [name, value] : kAdded) {
        environment.push_back(std::string(name) + "=" + std::string(value));
    }
    return environment;
}

Result<std::pair<ChildProcess, ChildProcess::Pipes>, OsError> ChildProcess::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    for (auto* pipe : {&in, &out, &err}) {
        if (!*pipe) {
            return pipe->error();
        }
    }
    auto status = make_pipe();
    if (!status) {
        return status.error();
    }
    // No child runs unguarded: without a guard, nothing is started.
    auto guard = start_orphan_guard();
    if (!guard) {
        return guard.error();
    }
    const auto drop_guard = [&guard] {
        guard->arm.reset();  // it reads end of file, kills what it joined, and exits
        collect_killed_child(guard->pid, guard->pidfd.get());
    };
    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = child_environment();
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(env_texts);
    const ChildSetup setup{in->read.get(),   out->write.get(),      err->write.get(),
                           guard->arm.get(), status->write.get(),   argv_texts.front().c_str(),
                           argv.data(),      envp.data()};

    pid_t pid = -1;
    {
        SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) {
            run_child(setup);
        }
    }
    if (pid < 0) {
        const int error = errno;
        drop_guard();
        return os_error(error);
    }
    // End of file once the exec succeeded; the child's errno when it failed.
    status->write.reset();
    int child_error = 0;
    std::size_t got = 0;
    while (got < sizeof child_error) {
        const ssize_t n = ::read(status->read.get(), reinterpret_cast<char*>(&child_error) + got,
                                 sizeof child_error - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (got == sizeof child_error) {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        drop_guard();
        return os_error(child_error);
    }
    ChildProcess child(pid, open_pidfd(pid));
    child.guard_pid_ = guard->pid;
    child.guard_pidfd_ = std::move(guard->pidfd);
    child.guard_arm_ = std::move(guard->arm);
    Pipes pipes{std::move(in->write), std::move(out->read), std::move(err->read)};
    set_nonblocking(pipes.stdin_write.get());
    set_nonblocking(pipes.stdout_read.get());
    set_nonblocking(pipes.stderr_read.get());
    return std::pair<ChildProcess, Pipes>(std::move(child), std::move(pipes));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pgid_(std::exchange(other.pgid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      collected_(std::exchange(other.collected_, false)),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      guard_pidfd_(std::move(other.guard_pidfd_)),
      guard_arm_(std::move(other.guard_arm_)) {}

ChildProcess::~ChildProcess() {
    release();
}

Result<bool, OsError> ChildProcess::has_exited() {
    if (status_ || collected_) {
        return true;
    }
    siginfo_t info{};
    // WNOWAIT: look without collecting, so that the ids stay reserved until release.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == ECHILD) {
            collected_ = true;  // someone else collected it
            return true;
        }
        return os_error(errno);
    }
    if (info.si_pid == 0) {
        return false;
    }
    switch (info.si_code) {
        case CLD_EXITED:
            status_ = W_EXITCODE(info.si_status, 0);
            break;
        case CLD_KILLED:
            status_ = W_EXITCODE(0, info.si_status);
            break;
        case CLD_DUMPED:
            status_ = W_EXITCODE(0, info.si_status) | WCOREFLAG;
            break;
        default:
            status_ = W_EXITCODE(0, SIGKILL);
            break;
    }
    return true;
}

ChildProcess::Wait ChildProcess::wait_until(Deadline deadline) {
    for (;;) {
        auto exited = has_exited();
        if (!exited) {
            return Wait::failed;
        }
        if (*exited) {
            return Wait::exited;
        }
        if (Clock::now() >= deadline) {
            return Wait::timed_out;
        }
        if (pidfd_) {
            pollfd entry{pidfd_.get(), POLLIN, 0};
            const timespec timeout = runtime::remaining_until(deadline);
            if (::ppoll(&entry, 1, &timeout, nullptr) < 0 && errno != EINTR) {
                return Wait::failed;
            }
        } else {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(kExitPollInterval, deadline - Clock::now()));
        }
    }
}

void ChildProcess::signal_group(int signal) {
    if (pgid_ > 0) {
        ::killpg(pgid_, signal);
    }
}

void ChildProcess::signal_leader(int signal) {
    if (pid_ > 0 && !collected_) {
        ::kill(pid_, signal);
    }
}

void ChildProcess::release() {
    if (pid_ <= 0) {
        return;
    }
    // The child has not been collected, so its group id is still reserved: the group is ours.
    signal_group(SIGKILL);
    if (!collected_) {
        ::kill(pid_, SIGKILL);  // in case it left its own group
        collect_killed_child(pid_, pidfd_.get());
    }
    if (guard_pid_ > 0) {
        end_orphan_guard(guard_pid_, guard_pidfd_);  // normally gone with the group already
        guard_pid_ = -1;
    }
    guard_pidfd_.reset();
    guard_arm_.reset();
    pidfd_.reset();
    pid_ = -1;
    pgid_ = -1;
}

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t written = ::write(fd, data, size);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !sigismember(&previous, SIGPIPE)) {
        // The SIGPIPE raised for this thread is pending while blocked: take it away.
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

}  // namespace quorvane

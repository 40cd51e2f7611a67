#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quorvane {

namespace {

using runtime::Clock;
using runtime::Deadline;

// How often a child's exit is looked at when the kernel offers no process descriptor.
constexpr auto kExitPollInterval = std::chrono::milliseconds(5);

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return UniqueFd(static_cast<int>(fd));
    }
#endif
    (void)pid;
    return UniqueFd();
}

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

// Owns the attributes and file actions of one posix_spawn call.
class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(int child_stdin, int child_stdout, int child_stderr) {
        // A new process group led by the child; an empty signal mask and default dispositions,
        // whatever the calling thread blocks or the backend ignores.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        int rc = ::posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc = rc ? rc : ::posix_spawnattr_setpgroup(&attr_, 0);
        rc = rc ? rc : ::posix_spawnattr_setsigmask(&attr_, &none);
        rc = rc ? rc : ::posix_spawnattr_setsigdefault(&attr_, &all);
        rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&actions_, child_stdin, STDIN_FILENO);
        rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&actions_, child_stdout, STDOUT_FILENO);
        rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&actions_, child_stderr, STDERR_FILENO);
        // Descriptors opened elsewhere in the backend without close-on-exec stay out of the child.
        rc = rc ? rc : ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        return rc;
    }

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Collects a child that was sent SIGKILL. Usually immediate; a child that takes longer (stuck in
// the kernel) is left to a background thread so that the caller does not wait for it.
void collect_killed_child(pid_t pid, int pidfd) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) {
        return;  // collected, or not ours to collect
    }
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        ::poll(&entry, 1, 20);
        if (::waitpid(pid, &status, WNOHANG) != 0) {
            return;
        }
    }
    try {
        std::thread([pid] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is invalid; `invalid`
// then receives the length of the maximal invalid part to replace with one U+FFFD.
std::size_t utf8_sequence(std::string_view bytes, std::size_t& invalid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    invalid = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) {
            return 0;
        }
        const unsigned char c = byte(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            return 0;
        }
        invalid = i + 1;
    }
    return length;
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

std::string text_from_bytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        const std::size_t length = utf8_sequence(bytes, invalid);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            bytes.remove_prefix(invalid);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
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
    SpawnSetup setup;
    if (int rc = setup.prepare(in->read.get(), out->write.get(), err->write.get()); rc != 0) {
        return os_error(rc);
    }
    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = child_environment();
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(env_texts);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv_texts.front().c_str(), setup.actions(), setup.attr(),
                                 argv.data(), envp.data());
    if (rc != 0) {
        return os_error(rc);
    }
    ChildProcess child(pid, open_pidfd(pid));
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
      collected_(std::exchange(other.collected_, false)) {}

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

#include "orphan_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "forking.hpp"

namespace quorvane {

namespace {

[[noreturn]] void run_orphan_guard(int read_fd) {
    // Only async-signal-safe calls from here: the backend has other threads.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) {
        ::sigaction(signal, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "quorvane-guard", 0, 0, 0);
    // Nothing but the pipe: no terminal, no other pipe of the backend kept open.
    if (read_fd > 0) {
        ::syscall(SYS_close_range, 0u, static_cast<unsigned>(read_fd - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(read_fd + 1), ~0u, 0u);

    pid_t group = 0;
    std::size_t got = 0;
    while (got < sizeof group) {
        const ssize_t n =
            ::read(read_fd, reinterpret_cast<char*>(&group) + got, sizeof group - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            ::_exit(0);  // the backend went away before the child existed, or gave up on it
        }
    }
    if (group <= 0 || ::setpgid(0, group) != 0) {
        ::_exit(0);
    }
    // The rest of the wait in a small shell rather than in this copy of the backend, whose pages
    // would otherwise stay this process's own as the backend changes them. The ignored signals stay
    // ignored across the exec; the shell's builtin kill ends the group as below. Without a shell
    // the copy waits itself.
    const bool on_stdin = read_fd == STDIN_FILENO ? ::fcntl(read_fd, F_SETFD, 0) == 0
                                                  : ::dup2(read_fd, STDIN_FILENO) == STDIN_FILENO;
    if (on_stdin) {
        if (read_fd != STDIN_FILENO) {
            ::close(read_fd);
            read_fd = STDIN_FILENO;
        }
        static const char* const argv[] = {
            "sh", "-c", "while read -r _; do :; done; kill -s KILL 0", "quorvane-guard", nullptr};
        static const char* const envp[] = {nullptr};
        ::execve("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    }
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    ::kill(0, SIGKILL);  // our own group: the child's
    ::_exit(0);
}

}  // namespace

Result<OrphanGuard, OsError> start_orphan_guard() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return os_error(errno);
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    pid_t pid = -1;
    {
        SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) {
            run_orphan_guard(read_end.get());
        }
    }
    if (pid < 0) {
        return os_error(errno);
    }
    return OrphanGuard{pid, open_pidfd(pid), std::move(write_end)};
}

void end_orphan_guard(pid_t pid, const UniqueFd& pidfd) {
#ifdef SYS_pidfd_send_signal
    if (pidfd) {
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    } else {
        ::kill(pid, SIGKILL);
    }
#else
    ::kill(pid, SIGKILL);
#endif
    collect_killed_child(pid, pidfd.get());
}

}  // namespace quorvane

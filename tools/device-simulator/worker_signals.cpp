#include "worker_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvane::simulator {
namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void install_signal_handlers() {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::abort();
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR and the signal is seen
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(number, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
}

std::vector<int> take_pending_signals() {
    std::vector<int> numbers;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t n = ::read(signal_pipe[0], bytes, sizeof bytes);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            numbers.push_back(bytes[i]);
        }
    }
    return numbers;
}

WaitResult wait_for(int fd, int timeout_ms) {
    pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
        const int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            // The handler has written to the pipe; the next poll reports it.
            continue;
        }
        if (ready <= 0) {
            return WaitResult::Timeout;
        }
        if (fds[0].revents != 0) {
            return WaitResult::Signal;
        }
        return WaitResult::Ready;  // readable, hung up or in error: the read will tell
    }
}

const char* signal_name(int number) {
    switch (number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGNAL";
    }
}

pid_t spawn_grandchild(bool keep_pipes, bool ignore_sigterm) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // The grandchild: a helper process such as a developer tunnel, alive until its group is killed.
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        ::signal(number, SIG_DFL);
    }
    if (ignore_sigterm) {
        ::signal(SIGTERM, SIG_IGN);
    }
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    if (!keep_pipes) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (null_fd > 2) {
                ::close(null_fd);
            }
        }
    }
    for (;;) {
        ::pause();
    }
}

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (pid <= 0 || !stat || !std::getline(stat, content)) {
        return false;
    }
    // The state letter follows the command name, which is in parentheses.
    const auto close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) {
        return false;
    }
    const char state = content[close + 2];
    return state != 'Z' && state != 'X';
}

void die_by_signal(int number) {
    ::signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

}  // namespace quorvane::simulator

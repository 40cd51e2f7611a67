// Signals and child processes of the worker: SIGTERM, SIGINT and SIGHUP are turned into bytes on a
// self-pipe so that every wait of the worker can notice them, log them and decide what to do.
#pragma once

#include <sys/types.h>

#include <vector>

namespace quorvane::simulator {

// Installs the handlers and ignores SIGPIPE (a closed stdout shows up as a failed write).
void install_signal_handlers();

// The signals that arrived since the last call, in order.
std::vector<int> take_pending_signals();

enum class WaitResult { Ready, Signal, Timeout };

// Waits until `fd` is readable (fd < 0: never), a signal arrives, or `timeout_ms` passes
// (-1: no limit).
WaitResult wait_for(int fd, int timeout_ms);

// "SIGTERM" for 15, and so on.
const char* signal_name(int number);

// Starts a process that stays in this process group and sleeps until it is killed; it keeps the
// standard streams only when asked to. Returns its pid, or -1.
pid_t spawn_grandchild(bool keep_pipes, bool ignore_sigterm);

// True while the process exists and is not a zombie.
bool process_alive(pid_t pid);

// Ends the process as if the signal had not been caught.
[[noreturn]] void die_by_signal(int number);

}  // namespace quorvane::simulator

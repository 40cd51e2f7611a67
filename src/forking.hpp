// Forking the backend: what both of its forks use, a child's (process.cpp) and its orphan
// guard's (orphan_guard.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "process.hpp"

namespace quorvane {

// A process descriptor of `pid` (close-on-exec), or none when the kernel offers none.
UniqueFd open_pidfd(pid_t pid);

// Collects a child that was sent SIGKILL. Usually immediate; a child that takes longer (stuck in
// the kernel) is left to a background thread so that the caller does not wait for it.
void collect_killed_child(pid_t pid, int pidfd);

// Blocks every signal of the calling thread around a fork, so that no handler of the backend runs
// in the child before the child has reset them.
class SignalsBlocked {
  public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

}  // namespace quorvane

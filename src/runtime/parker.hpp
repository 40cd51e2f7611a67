#pragma once

#include <chrono>
#include <ctime>

namespace quorvane::runtime {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A wake-up signal owned by one thread. Other threads unpark it; its owner parks on it, alone or
// together with a file descriptor (poll on `fd()`). A wake-up is only a hint: every waiter tests
// its own condition again after it wakes, so spurious wake-ups are harmless.
class Parker {
  public:
    // The calling thread's parker; lives as long as the thread.
    static Parker& current();

    Parker();
    ~Parker();
    Parker(const Parker&) = delete;
    Parker& operator=(const Parker&) = delete;

    // Any thread. Wakes the owner, or makes its next park return at once.
    void unpark();

    // Owner only. Returns after an unpark or at the deadline, whichever comes first.
    void park_until(Deadline deadline);

    // Owner only: the descriptor that becomes readable on unpark, for callers that poll it
    // together with other descriptors; call consume() after it was reported readable.
    int fd() const { return fd_; }
    void consume();

  private:
    int fd_;
};

// Time left until the deadline, for ppoll; zero once it has passed, capped at a year.
timespec remaining_until(Deadline deadline);

// The deadline `limit` from now; Deadline::max() when that lies beyond what the clock holds.
Deadline deadline_after(std::chrono::milliseconds limit);

}  // namespace quorvane::runtime

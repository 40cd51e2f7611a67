#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "runtime/notifier.hpp"
#include "runtime/parker.hpp"

namespace quorvane::runtime {

// A mutex that serves its waiters in the order in which they began to wait. A release hands the
// lock straight to the first waiter, so try_lock fails whenever anyone is waiting. Meets the
// Lockable requirements (std::unique_lock, std::lock_guard).
class FifoMutex {
  public:
    enum class Acquire { acquired, interrupted, timed_out };

    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Waits for the lock until the deadline or until `interrupt` fires, whichever comes first.
    // Each time the thread wakes it tests, in this order, the interruption, the deadline and
    // whether the lock is now its own, so of several things ready at once the earlier one wins.
    Acquire lock_until(Deadline deadline, const Notifier::Waiter* interrupt = nullptr);

    // How many threads wait for the lock now; for diagnostics and tests.
    std::size_t waiting() const;

  private:
    struct Node {
        Parker* parker;
        bool granted = false;
    };

    void hand_over_locked();
    void abandon(Node& node);

    mutable std::mutex mutex_;
    bool held_ = false;
    std::deque<Node*> queue_;
};

}  // namespace quorvane::runtime

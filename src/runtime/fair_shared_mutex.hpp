#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace quorvane::runtime {

// A reader-writer lock that grants in arrival order: a writer that waits is not overtaken by
// readers that come after it, and readers queued together behind a writer enter together.
// Meets the SharedLockable requirements (std::shared_lock, std::unique_lock).
class FairSharedMutex {
  public:
    FairSharedMutex() = default;
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // How many threads wait for the lock now; for diagnostics and tests.
    std::size_t waiting() const;

  private:
    struct Node {
        explicit Node(bool is_exclusive) : exclusive(is_exclusive) {}
        bool exclusive;
        bool granted = false;
        std::condition_variable wake;
    };

    void wait_for_grant(bool exclusive);
    void grant_locked();

    mutable std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Node*> queue_;
};

}  // namespace quorvane::runtime

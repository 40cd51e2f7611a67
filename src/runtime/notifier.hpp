#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/parker.hpp"

namespace quorvane::runtime {

// Wakes exactly the threads that wait on it at the moment it is triggered; it stores nothing, so a
// thread that begins to wait afterwards is not woken. To wait without losing a trigger, register a
// Waiter first, then test the condition, then park.
class Notifier {
  public:
    class Waiter {
      public:
        // Registers the calling thread.
        explicit Waiter(Notifier& notifier);
        ~Waiter();
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        // True once a trigger reached this registration.
        bool fired() const { return fired_.load(std::memory_order_acquire); }

        // Parks the calling thread until the trigger or the deadline; true when fired.
        bool wait_until(Deadline deadline);

      private:
        friend class Notifier;
        Notifier& notifier_;
        Parker& parker_;
        std::atomic<bool> fired_{false};
        bool linked_ = true;  // guarded by the notifier's mutex
    };

    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void notify_waiters();

  private:
    std::mutex mutex_;
    std::vector<Waiter*> waiters_;
};

}  // namespace quorvane::runtime

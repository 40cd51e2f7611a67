#pragma once

#include <atomic>
#include <memory>

#include "runtime/notifier.hpp"

namespace quorvane::runtime {

// A shared cancellation flag with a notifier. Copies share both; a default-constructed token has
// its own cleared flag and its own notifier. The flag is read without a lock.
class CancellationToken {
  public:
    CancellationToken();

    bool is_cancelled() const { return state_->cancelled.load(); }

    // Sets the flag, then wakes every thread that waits on the notifier at this moment.
    void cancel();

    // Clears the flag; wakes nobody.
    void clear() { state_->cancelled.store(false); }

    // Register a waiter here before testing is_cancelled(), so that a cancel in between is seen.
    Notifier& notifier() const { return state_->notifier; }

    bool shares_state_with(const CancellationToken& other) const { return state_ == other.state_; }

  private:
    struct State {
        std::atomic<bool> cancelled{false};
        Notifier notifier;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::runtime

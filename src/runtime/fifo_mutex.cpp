#include "runtime/fifo_mutex.hpp"

#include <algorithm>

namespace quorvane::runtime {

void FifoMutex::lock() {
    lock_until(Deadline::max(), nullptr);
}

bool FifoMutex::try_lock() {
    std::lock_guard guard(mutex_);
    if (held_ || !queue_.empty()) {
        return false;
    }
    held_ = true;
    return true;
}

void FifoMutex::unlock() {
    std::lock_guard guard(mutex_);
    hand_over_locked();
}

void FifoMutex::hand_over_locked() {
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    Node* next = queue_.front();
    queue_.pop_front();
    next->granted = true;  // held_ stays true: the lock passes without a gap
    next->parker->unpark();
}

void FifoMutex::abandon(Node& node) {
    std::lock_guard guard(mutex_);
    if (node.granted) {
        // Granted at the same moment as the interruption: pass the lock on.
        hand_over_locked();
        return;
    }
    queue_.erase(std::find(queue_.begin(), queue_.end(), &node));
}

FifoMutex::Acquire FifoMutex::lock_until(Deadline deadline, const Notifier::Waiter* interrupt) {
    Node node{&Parker::current()};
    {
        std::lock_guard guard(mutex_);
        if (!held_ && queue_.empty()) {
            held_ = true;
            return Acquire::acquired;
        }
        queue_.push_back(&node);
    }
    for (;;) {
        if (interrupt != nullptr && interrupt->fired()) {
            abandon(node);
            return Acquire::interrupted;
        }
        if (deadline != Deadline::max() && Clock::now() >= deadline) {
            abandon(node);
            return Acquire::timed_out;
        }
        {
            std::lock_guard guard(mutex_);
            if (node.granted) {
                return Acquire::acquired;
            }
        }
        node.parker->park_until(deadline);
    }
}

std::size_t FifoMutex::waiting() const {
    std::lock_guard guard(mutex_);
    return queue_.size();
}

}  // namespace quorvane::runtime

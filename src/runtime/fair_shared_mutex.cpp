#include "runtime/fair_shared_mutex.hpp"

namespace quorvane::runtime {

void FairSharedMutex::lock() {
    wait_for_grant(true);
}

bool FairSharedMutex::try_lock() {
    std::lock_guard guard(mutex_);
    if (writer_ || readers_ > 0 || !queue_.empty()) {
        return false;
    }
    writer_ = true;
    return true;
}

void FairSharedMutex::unlock() {
    std::lock_guard guard(mutex_);
    writer_ = false;
    grant_locked();
}

void FairSharedMutex::lock_shared() {
    wait_for_grant(false);
}

bool FairSharedMutex::try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_ || !queue_.empty()) {
        return false;
    }
    ++readers_;
    return true;
}

void FairSharedMutex::unlock_shared() {
    std::lock_guard guard(mutex_);
    --readers_;
    grant_locked();
}

void FairSharedMutex::wait_for_grant(bool exclusive) {
    std::unique_lock guard(mutex_);
    const bool free_now = queue_.empty() && !writer_ && (!exclusive || readers_ == 0);
    if (free_now) {
        if (exclusive) {
            writer_ = true;
        } else {
            ++readers_;
        }
        return;
    }
    Node node(exclusive);
    queue_.push_back(&node);
    node.wake.wait(guard, [&] { return node.granted; });
}

// Grants the head of the queue: one writer, or every reader up to the next writer.
void FairSharedMutex::grant_locked() {
    while (!queue_.empty() && !writer_) {
        Node* head = queue_.front();
        if (head->exclusive) {
            if (readers_ > 0) {
                return;
            }
            writer_ = true;
        } else {
            ++readers_;
        }
        queue_.pop_front();
        head->granted = true;
        head->wake.notify_one();
    }
}

std::size_t FairSharedMutex::waiting() const {
    std::lock_guard guard(mutex_);
    return queue_.size();
}

}  // namespace quorvane::runtime

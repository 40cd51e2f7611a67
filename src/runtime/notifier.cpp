#include "runtime/notifier.hpp"

#include <algorithm>

namespace quorvane::runtime {

Notifier::Waiter::Waiter(Notifier& notifier) : notifier_(notifier), parker_(Parker::current()) {
    std::lock_guard lock(notifier_.mutex_);
    notifier_.waiters_.push_back(this);
}

Notifier::Waiter::~Waiter() {
    std::lock_guard lock(notifier_.mutex_);
    if (linked_) {
        auto& list = notifier_.waiters_;
        list.erase(std::find(list.begin(), list.end(), this));
    }
}

bool Notifier::Waiter::wait_until(Deadline deadline) {
    while (!fired()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        parker_.park_until(deadline);
    }
    return true;
}

void Notifier::notify_waiters() {
    std::lock_guard lock(mutex_);
    for (Waiter* waiter : waiters_) {
        waiter->linked_ = false;
        waiter->fired_.store(true, std::memory_order_release);
        // Unparking under the lock keeps the waiter (and its thread's parker) alive meanwhile.
        waiter->parker_.unpark();
    }
    waiters_.clear();
}

}  // namespace quorvane::runtime

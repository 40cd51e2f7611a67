#include "runtime/cancellation_token.hpp"

namespace quorvane::runtime {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
    state_->cancelled.store(true);
    state_->notifier.notify_waiters();
}

}  // namespace quorvane::runtime

// Waiting in a test for a state that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace quorvane::test {

// Polls `condition` until it holds or `limit` has passed, and says whether it held. Tests order
// events by observed state this way rather than by sleeps; the limit is patience, never a timing
// assertion.
template <class Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quorvane::test

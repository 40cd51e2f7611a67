#include "runtime/notifier.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/cancellation_token.hpp"
#include "eventually.hpp"

namespace quorvane::runtime {
namespace {

using quorvane::test::eventually;

using namespace std::chrono_literals;

TEST(Notifier, WakesExactlyTheCurrentWaiters) {
    Notifier notifier;
    Notifier::Waiter before(notifier);
    notifier.notify_waiters();
    Notifier::Waiter after(notifier);
    EXPECT_TRUE(before.fired());
    EXPECT_FALSE(after.fired());
    EXPECT_FALSE(after.wait_until(Clock::now() + 10ms));
}

TEST(Notifier, WakesAThreadParkedWithoutADeadline) {
    Notifier notifier;
    std::atomic<bool> registered{false};
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        Notifier::Waiter registration(notifier);
        registered = true;
        woke = registration.wait_until(Deadline::max());
    });
    ASSERT_TRUE(eventually([&] { return registered.load(); }));
    notifier.notify_waiters();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(CancellationToken, CopiesShareTheFlagAndFreshTokensDoNot) {
    CancellationToken token;
    CancellationToken copy = token;
    CancellationToken fresh;
    Notifier::Waiter waiter(copy.notifier());
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_TRUE(waiter.fired());
    EXPECT_FALSE(fresh.is_cancelled());
    EXPECT_TRUE(copy.shares_state_with(token));
    EXPECT_FALSE(fresh.shares_state_with(token));

    Notifier::Waiter later(copy.notifier());
    copy.clear();
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_FALSE(later.fired());  // clearing wakes nobody
}

}  // namespace
}  // namespace quorvane::runtime

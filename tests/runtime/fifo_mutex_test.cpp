#include "runtime/fifo_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/cancellation_token.hpp"
#include "eventually.hpp"

namespace quorvane::runtime {
namespace {

using quorvane::test::eventually;

using namespace std::chrono_literals;

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
    FifoMutex mutex;
    mutex.lock();
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            std::lock_guard guard(mutex);
            std::lock_guard record(order_mutex);
            order.push_back(i);
        });
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    mutex.unlock();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoMutex, ReleaseHandsTheLockToTheWaiterSoTryLockFails) {
    FifoMutex mutex;
    mutex.lock();
    std::atomic<bool> release_waiter{false};
    std::thread waiter([&] {
        mutex.lock();
        while (!release_waiter) {
            std::this_thread::yield();
        }
        mutex.unlock();
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    mutex.unlock();
    EXPECT_FALSE(mutex.try_lock());
    release_waiter = true;
    waiter.join();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(FifoMutex, LockUntilTimesOutAndLeavesTheQueue) {
    FifoMutex mutex;
    mutex.lock();
    EXPECT_EQ(mutex.lock_until(Clock::now() + 20ms), FifoMutex::Acquire::timed_out);
    EXPECT_EQ(mutex.waiting(), 0u);
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(FifoMutex, LockUntilOnAFreeMutexAcquiresEvenPastTheDeadline) {
    FifoMutex mutex;
    EXPECT_EQ(mutex.lock_until(Clock::now() - 1s), FifoMutex::Acquire::acquired);
    mutex.unlock();
}

TEST(FifoMutex, InterruptionEndsTheWaitAndTheNextWaiterStillGetsTheLock) {
    FifoMutex mutex;
    CancellationToken token;
    mutex.lock();
    std::atomic<int> result{-1};
    std::thread interrupted([&] {
        Notifier::Waiter waiter(token.notifier());
        result = static_cast<int>(mutex.lock_until(Deadline::max(), &waiter));
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    std::atomic<bool> second_acquired{false};
    std::thread second([&] {
        std::lock_guard guard(mutex);
        second_acquired = true;
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));

    token.cancel();
    interrupted.join();
    EXPECT_EQ(result, static_cast<int>(FifoMutex::Acquire::interrupted));
    EXPECT_FALSE(second_acquired);
    mutex.unlock();
    second.join();
    EXPECT_TRUE(second_acquired);
}

TEST(FifoMutex, ManyThreadsKeepMutualExclusion) {
    FifoMutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard guard(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 16000);
}

}  // namespace
}  // namespace quorvane::runtime

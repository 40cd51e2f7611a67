#include "desktop/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "eventually.hpp"

namespace quorvane::desktop {
namespace {

TEST(TaskPoolTest, ABlockedTaskNeverHoldsBackTheNext) {
    TaskPool pool;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> second_ran;
    // The first task waits until the second has run: with any queueing this would deadlock.
    pool.spawn([released] { released.wait(); });
    pool.spawn([&] { second_ran.set_value(); });
    second_ran.get_future().wait();
    release.set_value();
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(30)));
}

TEST(TaskPoolTest, ManyConcurrentWaitersAllRun) {
    TaskPool pool;
    constexpr int kTasks = 32;
    std::atomic<int> arrived{0};
    std::promise<void> all_arrived;
    auto gate = all_arrived.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i) {
        pool.spawn([&, gate] {
            if (++arrived == kTasks)
                all_arrived.set_value();
            gate.wait();
            ++finished;
        });
    }
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(finished.load(), kTasks);
}

TEST(TaskPoolTest, IdleThreadsAreReusedAndRetire) {
    TaskPool pool(std::chrono::milliseconds(50));
    for (int i = 0; i < 20; ++i) {
        std::promise<void> ran;
        pool.spawn([&] { ran.set_value(); });
        ran.get_future().wait();
        pool.wait_idle(std::chrono::seconds(5));
    }
    EXPECT_LE(pool.thread_count(), 2u);
}

TEST(TaskPoolTest, DestructionLeavesAStuckTaskRunningSafely) {
    auto stuck = std::make_shared<std::promise<void>>();
    auto gate = stuck->get_future().share();
    std::atomic<bool> finished{false};
    {
        TaskPool pool;
        pool.set_grace(std::chrono::milliseconds(20));
        pool.spawn([gate, &finished] {
            gate.wait();
            finished = true;
        });
    }
    stuck->set_value();
    EXPECT_TRUE(quorvane::test::eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace quorvane::desktop

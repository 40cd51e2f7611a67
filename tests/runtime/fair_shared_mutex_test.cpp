#include "runtime/fair_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace quorvane::runtime {
namespace {

using quorvane::test::eventually;

TEST(FairSharedMutex, ReadersShareTheLock) {
    FairSharedMutex lock;
    lock.lock_shared();
    EXPECT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    lock.unlock_shared();
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
}

TEST(FairSharedMutex, AWaitingWriterIsNotOvertakenByLaterReaders) {
    FairSharedMutex lock;
    lock.lock_shared();  // a running request holds the read side

    std::mutex order_mutex;
    std::vector<std::string> order;
    auto record = [&](std::string what) {
        std::lock_guard guard(order_mutex);
        order.push_back(std::move(what));
    };
    std::thread writer([&] {
        std::unique_lock guard(lock);
        record("writer");
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    EXPECT_FALSE(lock.try_lock_shared());

    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            std::shared_lock guard(lock);
            record("reader");
        });
    }
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 4; }));
    lock.unlock_shared();
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader", "reader", "reader"}));
}

TEST(FairSharedMutex, ReadersQueuedBehindAWriterEnterTogether) {
    FairSharedMutex lock;
    lock.lock();
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            std::shared_lock guard(lock);
            const int now = ++inside;
            int seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            while (!leave) {
                std::this_thread::yield();
            }
            --inside;
        });
    }
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 3; }));
    lock.unlock();
    ASSERT_TRUE(eventually([&] { return inside.load() == 3; }));
    leave = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(most_inside.load(), 3);
}

}  // namespace
}  // namespace quorvane::runtime

#include "desktop/event_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "eventually.hpp"

namespace quorvane::desktop {
namespace {

TEST(EventNames, OnlyTheAllowedCharacters) {
    for (const char* good : {"quorvane://status", "a", "x-y_z:1/2"})
        EXPECT_TRUE(valid_event_name(good)) << good;
    for (const char* bad : {"", "a b", "a.b", "é", "a\"b", "x);alert(1"})
        EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(EventRegistryTest, ListenersPerWindowUntilTheDocumentIsReplaced) {
    EventRegistry registry;
    auto a = registry.listen("main", "quorvane://status");
    auto b = registry.listen("main", "quorvane://status");
    registry.listen("other", "quorvane://status");
    EXPECT_NE(a, b);
    EXPECT_EQ(registry.windows_listening("quorvane://status"),
              (std::vector<std::string>{"main", "other"}));

    EXPECT_TRUE(registry.unlisten("main", "quorvane://status", a));
    EXPECT_FALSE(registry.unlisten("main", "quorvane://status", a));
    EXPECT_FALSE(registry.unlisten("main", "quorvane://other", b));
    EXPECT_TRUE(registry.has_listener("main", "quorvane://status"));
    EXPECT_TRUE(registry.unlisten("main", "quorvane://status", b));
    EXPECT_FALSE(registry.has_listener("main", "quorvane://status"));

    registry.listen("main", std::string(kCloseRequestedEvent));
    registry.reset_window("main");
    EXPECT_FALSE(registry.has_listener("main", kCloseRequestedEvent));
    EXPECT_EQ(registry.windows_listening("quorvane://status"), std::vector<std::string>{"other"});
    // Ids are never reused after a reset.
    EXPECT_GT(registry.listen("main", "x"), b);
}

// Whether a thread of this process sleeps (blocked in a wait).
bool asleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string content;
    std::getline(stat, content);
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'S';
}

TEST(EventRegistryTest, AWaitForAListenerEndsWhenAPageListensOrAtItsDeadline) {
    using Clock = std::chrono::steady_clock;
    constexpr std::string_view kEvent = "quorvane://quit-requested";
    EventRegistry registry;
    const auto past = Clock::now();
    EXPECT_FALSE(registry.wait_for_listener(kEvent, past));
    // Neither a listener of another event nor one that left counts.
    registry.listen("main", "quorvane://status");
    registry.unlisten("main", kEvent, registry.listen("main", kEvent));
    EXPECT_FALSE(registry.wait_for_listener(kEvent, past));

    // A page that starts listening ends a wait whose deadline lies far ahead: the listening
    // comes once the waiter sleeps in its wait.
    std::atomic<pid_t> waiter_id{0};
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        waiter_id = ::gettid();
        waited = registry.wait_for_listener(kEvent, Clock::now() + std::chrono::minutes(1));
    });
    EXPECT_TRUE(quorvane::test::eventually([&] { return waiter_id != 0 && asleep(waiter_id); }));
    registry.listen("other", kEvent);
    EXPECT_TRUE(quorvane::test::eventually([&] { return waited.load(); }));
    waiter.join();
    // One listening already answers at once, whatever the deadline.
    EXPECT_TRUE(registry.wait_for_listener(kEvent, past));
}

}  // namespace
}  // namespace quorvane::desktop

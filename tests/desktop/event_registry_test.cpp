#include "desktop/event_registry.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvane::desktop

#include "desktop/navigation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::desktop {
namespace {

TEST(Navigation, OnlyTheFixedOriginIsTheApplications) {
    struct Case {
        std::string uri;
        bool app;
    };
    const std::vector<Case> cases = {
        {"quorvane://localhost", true},
        {"quorvane://localhost/", true},
        {"quorvane://localhost/index.html?q=1#map", true},
        {"quorvane://localhost.evil.example/", false},
        {"quorvane://localhost:8080/", false},
        {"quorvane://localhost@evil.example/", false},
        {"quorvane://other/", false},
        {"quorvane:", false},
        {"https://localhost/", false},
        {"blob:quorvane://localhost/1", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_app_uri(c.uri), c.app);
    }
}

TEST(Navigation, TheViewLoadsItsOwnDocumentsAndOpensWebLinksTheUserFollowsOutside) {
    struct Case {
        std::string uri;
        bool new_window;
        bool gesture;
        Navigation expected;
    };
    const std::vector<Case> cases = {
        {"quorvane://localhost/index.html", false, false, Navigation::Load},
        {"quorvane://localhost", false, true, Navigation::Load},
        {"blob:quorvane://localhost/5a7c", false, false, Navigation::Load},
        // The application never opens a second window, not even of its own page.
        {"quorvane://localhost/index.html", true, true, Navigation::Refuse},
        {"blob:quorvane://localhost/5a7c", true, false, Navigation::Refuse},
        {"blob:quorvane://localhost.evil.example/5a7c", false, false, Navigation::Refuse},
        {"blob:https://example.com/5a7c", false, true, Navigation::Refuse},
        // A link the user follows, or one that asks for a window, goes to the system browser;
        // a page script moving the view elsewhere goes nowhere.
        {"https://www.openstreetmap.org/copyright", false, true, Navigation::OpenOutside},
        {"http://example.com/", true, false, Navigation::OpenOutside},
        {"https://example.com/", false, false, Navigation::Refuse},
        // Dropped files and other schemes go nowhere, whatever asked for them.
        {"file:///home/user/route.gpx", false, true, Navigation::Refuse},
        {"file:///etc/passwd", true, true, Navigation::Refuse},
        {"about:blank", false, false, Navigation::Refuse},
        {"data:text/html,<p>x</p>", false, true, Navigation::Refuse},
        {"javascript:alert(1)", true, true, Navigation::Refuse},
        {"mailto:someone@example.com", false, true, Navigation::Refuse},
        {"https:example.com", false, true, Navigation::Refuse},
        {"", false, true, Navigation::Refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri + (c.new_window ? " (new window)" : "") +
                     (c.gesture ? " (gesture)" : ""));
        EXPECT_EQ(decide_navigation(c.uri, c.new_window, c.gesture), c.expected);
    }
}

TEST(Navigation, AStrayDocumentIsReplacedByTheHomePageAFewTimesInARow) {
    HomeKeeper keeper;
    EXPECT_FALSE(keeper.send_home("quorvane://localhost/index.html"));
    for (int i = 0; i < HomeKeeper::kMaxReturns; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(keeper.send_home("about:blank"));
    }
    // The home page itself does not come up (an error page each time): stop trying.
    EXPECT_FALSE(keeper.send_home("about:blank"));
    EXPECT_FALSE(keeper.send_home("about:blank"));
    // Once the page is back on the origin, a later stray is sent home again.
    EXPECT_FALSE(keeper.send_home("quorvane://localhost/index.html"));
    EXPECT_TRUE(keeper.send_home(""));
}

}  // namespace
}  // namespace quorvane::desktop

#include "desktop/input_order.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorvane::desktop {
namespace {

using namespace std::chrono_literals;

// Plays a script of input and page answers through the gate and writes down what reached the view,
// in order. Steps, separated by spaces:
//   k<n>   key event n arrives (its stamp is n: "k1" twice is the view passing key 1 on again)
//   p<n>   button press n arrives          o<n>   other pointer event n arrives
//   a<n>   the page answers it handled n keys     ?      the page cannot tell
//   +<ms>  time passes, then the gate releases what it may          n      a new document
// The result lists the events the view got, e.g. "k1 k2 p3", and ends with "| held" while
// something still waits.
std::string play(const std::string& script) {
    InputOrder order(3s);
    auto now = InputOrder::Clock::time_point{} + 1h;
    std::vector<std::string> names;
    std::string got;
    auto deliver = [&](const std::string& name) { got += (got.empty() ? "" : " ") + name; };
    auto release = [&] {
        for (std::uint64_t id : order.release(now))
            deliver(names[id]);
    };
    std::istringstream steps(script);
    for (std::string step; steps >> step;) {
        char what = step[0];
        std::string rest = step.substr(1);
        if (what == 'k' || what == 'p' || what == 'o') {
            InputOrder::Event event;
            event.kind = what == 'k'   ? InputOrder::Kind::key
                         : what == 'p' ? InputOrder::Kind::press
                                       : InputOrder::Kind::other;
            event.stamp = {1, static_cast<std::uint32_t>(std::stoul(rest)), 40};
            event.id = names.size();
            names.push_back(step);
            if (order.arrive(event, now))
                deliver(step);
        } else if (what == 'a') {
            order.page_answered(std::stoul(rest), now);
            release();
        } else if (what == '?') {
            order.page_unknown();
            release();
        } else if (what == '+') {
            now += std::chrono::milliseconds(std::stoul(rest));
            release();
        } else if (what == 'n') {
            order.page_changed();
            release();
        } else {
            ADD_FAILURE() << "unknown step " << step;
        }
    }
    return got + (order.waiting() ? " | held" : "");
}

TEST(InputOrder, APressWaitsForTheKeysBeforeItAndTakesWhatFollowsAlong) {
    struct Case {
        const char* what;
        const char* script;
        const char* view_gets;
    };
    const std::vector<Case> cases = {
        {"nothing typed: a click goes at once", "o1 p2 o3", "o1 p2 o3"},
        {"keys the page has handled: the click goes at once", "k1 k2 a2 p3", "k1 k2 p3"},
        {"keys not yet handled hold the click", "k1 k2 k3 p4 o5", "k1 k2 k3 | held"},
        {"a partial answer keeps holding it", "k1 k2 k3 p4 a2", "k1 k2 k3 | held"},
        {"the last key handled lets the click and what followed it go, in order",
         "k1 k2 k3 p4 o5 k6 a3", "k1 k2 k3 p4 o5 k6"},
        {"keys typed after a held click count before the next click", "k1 p2 k3 p4 a1",
         "k1 p2 k3 | held"},
        {"... which goes once the page has them too", "k1 p2 k3 p4 a1 a2", "k1 p2 k3 p4"},
        {"motion and releases pass while nothing waits", "k1 o2 o3", "k1 o2 o3"},
        {"the view passing on an unhandled key is not counted and never waits", "k1 p2 k1 a1",
         "k1 k1 p2"},
        {"a page that cannot tell lets everything go", "k1 k2 p3 o4 ?", "k1 k2 p3 o4"},
        {"a new document starts the count again", "k1 k2 p3 n", "k1 k2 p3"},
        {"... and counts from zero after it", "k1 n k2 p3 a1", "k1 k2 p3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(play(c.script), c.view_gets) << c.script;
    }
}

TEST(InputOrder, AClickWaitsForAPageThatKeepsCountingAndNoLongerThanTheBoundForOneThatStopped) {
    struct Case {
        const char* what;
        const char* script;
        const char* view_gets;
    };
    const std::vector<Case> cases = {
        {"within the bound it waits", "k1 k2 p3 +2999", "k1 k2 | held"},
        {"at the bound it goes with all that followed", "k1 k2 p3 o4 k5 p6 +3000",
         "k1 k2 p3 o4 k5 p6"},
        {"a page still counting gets the whole bound again", "k1 k2 k3 p4 +2000 a1 +2999",
         "k1 k2 k3 | held"},
        {"... and is waited for to the last key", "k1 k2 k3 p4 +2000 a1 +2000 a2 +2000 a3",
         "k1 k2 k3 p4"},
        {"an answer with no new count does not extend it", "k1 k2 p3 +2000 a0 +1000", "k1 k2 p3"},
        {"... nor does a count from before the wait", "k1 k2 a1 p3 +2000 a1 +1000", "k1 k2 p3"},
        // The page counted nothing while the click waited: the missing key never reaches it, and
        // the next click must not wait for it again.
        {"a key the page never sees is given up", "k1 k2 a1 p3 +3000 p4", "k1 k2 p3 p4"},
        {"... but one typed after it is waited for", "k1 k2 a1 p3 +3000 k4 p5",
         "k1 k2 p3 k4 | held"},
        {"... and released once counted", "k1 k2 a1 p3 +3000 k4 p5 a2", "k1 k2 p3 k4 p5"},
        {"each held click has its own bound", "k1 p2 k3 p4 +1000 a1 +2999", "k1 p2 k3 | held"},
        {"... from the moment it heads the line", "k1 p2 k3 p4 +1000 a1 +3000", "k1 p2 k3 p4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(play(c.script), c.view_gets) << c.script;
    }
}

}  // namespace
}  // namespace quorvane::desktop

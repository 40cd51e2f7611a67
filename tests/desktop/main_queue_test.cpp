#include "desktop/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::desktop {
namespace {

using nlohmann::ordered_json;

constexpr const char* kEvent = "test://tick";
constexpr std::uint32_t kChannel = 7;

// What reached the pages and the callers, in order: "<label> [items…]" per script call and
// "answer <name>" per answer. Written on the main thread only.
using Log = std::vector<std::string>;

std::string summary(const ordered_json& item) {
    if (item.contains("e"))
        return "e" + item["p"].dump();
    return "c" + item["c"].dump() + "=" + item["m"].dump();
}

class RecordingPage final : public Page {
  public:
    RecordingPage(std::string label, Log& log) : Page(std::move(label)), log_(log) {}

  protected:
    void dispatch(ordered_json batch) override {
        std::string line = page_label() + " [";
        for (const auto& item : batch)
            line += (line.back() == '[' ? "" : " ") + summary(item);
        log_.push_back(line + "]");
    }

  private:
    Log& log_;
};

class MainQueueTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingPage> open(const std::string& label) {
        auto page = std::make_shared<RecordingPage>(label, log);
        queue.add_page(page);
        events.listen(label, kEvent);
        return page;
    }

    // Runs `produce` on a thread of its own, as the backend's threads call in.
    template <class F>
    static void off_main(F produce) {
        std::thread(produce).join();
    }

    MainQueue::Task reply(std::string name) {
        return [this, name] { log.push_back("answer " + name); };
    }

    EventRegistry events;
    std::atomic<int> scheduled{0};
    MainQueue queue{events, [this] { ++scheduled; }};
    Log log;
};

// One thing the backend produces for a page, off the main thread.
struct Produce {
    enum Kind { Emit, EmitTo, Channel, Answer } kind;
    std::string label;  // EmitTo, Channel, Answer
    int value = 0;      // the payload or message; the answer's name
};

struct OrderCase {
    const char* name;
    std::vector<Produce> produced;
    Log expected;
};

TEST_F(MainQueueTest, PagesReceiveWhatWasProducedInOrder) {
    const std::vector<OrderCase> cases = {
        {"events and channel messages leave as one batch, in order",
         {{Produce::Emit, "", 1}, {Produce::Channel, "main", 2}, {Produce::Emit, "", 3}},
         {"main [e1 c7=2 e3]", "other [e1 e3]"}},
        {"an answer sends what was produced before it first",
         {{Produce::Emit, "", 1},
          {Produce::Answer, "main", 1},
          {Produce::Channel, "main", 2},
          {Produce::Answer, "main", 2},
          {Produce::Emit, "", 3}},
         {"main [e1]", "answer 1", "main [c7=2]", "answer 2", "main [e3]", "other [e1 e3]"}},
        {"answers with nothing pending leave in order",
         {{Produce::Answer, "main", 1}, {Produce::Answer, "main", 2}},
         {"answer 1", "answer 2"}},
        {"an answer sends only its own page's batch first",
         {{Produce::EmitTo, "other", 1},
          {Produce::EmitTo, "main", 2},
          {Produce::Answer, "main", 1},
          {Produce::EmitTo, "main", 3}},
         {"main [e2]", "answer 1", "main [e3]", "other [e1]"}},
        {"an event for every listening page",
         {{Produce::Emit, "", 1}, {Produce::Answer, "other", 1}},
         {"other [e1]", "answer 1", "main [e1]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto main = open("main");
        auto other = open("other");
        off_main([&] {
            for (const auto& p : c.produced) {
                switch (p.kind) {
                    case Produce::Emit:
                        queue.emit(kEvent, p.value);
                        break;
                    case Produce::EmitTo:
                        queue.emit_to(p.label, kEvent, p.value);
                        break;
                    case Produce::Channel:
                        EXPECT_TRUE(queue.send_to_channel(p.label, 0, kChannel, p.value));
                        break;
                    case Produce::Answer:
                        queue.answer(p.label, 0, reply(std::to_string(p.value)));
                        break;
                }
            }
        });
        EXPECT_TRUE(log.empty()) << "nothing reaches a page before the main thread drains";
        queue.drain();
        EXPECT_EQ(log, c.expected);
        queue.page_closed(*main);
        queue.page_closed(*other);
    }
}

TEST_F(MainQueueTest, OneDrainIsScheduledForEverythingPostedBeforeIt) {
    off_main([&] {
        for (int i = 0; i < 5; ++i)
            queue.post([] {});
    });
    EXPECT_EQ(scheduled, 1);
    std::vector<int> ran;
    queue.post([&] {
        ran.push_back(1);
        // Posted on the main thread during the drain: runs in the same drain, after the rest.
        queue.post([&] { ran.push_back(3); });
    });
    queue.post([&] { ran.push_back(2); });
    queue.drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(scheduled, 1);
    queue.post([] {});
    EXPECT_EQ(scheduled, 2) << "after a drain the next post schedules another";
}

TEST_F(MainQueueTest, OnTheMainThread) {
    auto main = open("main");
    // A signal handler's item goes out on the next drain, which it asks for.
    queue.deliver(*main, ordered_json{{"e", kEvent}, {"p", 1}});
    EXPECT_EQ(scheduled, 1);
    EXPECT_TRUE(log.empty());
    // The page's framework commands are answered on the main thread: a burst of emits, each
    // answered at once. Every answer waits for the drain and follows the event emitted before it.
    for (int i = 2; i <= 4; ++i) {
        queue.emit(kEvent, i);
        queue.answer("main", 0, reply(std::to_string(i)));
    }
    EXPECT_TRUE(log.empty()) << "an answer does not overtake what was produced before it";
    queue.drain();
    EXPECT_EQ(log,
              (Log{"main [e1 e2]", "answer 2", "main [e3]", "answer 3", "main [e4]", "answer 4"}));
    EXPECT_EQ(scheduled, 1) << "one drain for the whole burst";
}

TEST_F(MainQueueTest, MessagesForAReplacedDocumentGoNowhere) {
    auto main = open("main");
    // Sent while the first document shows, delivered after the second was committed.
    EXPECT_TRUE(queue.send_to_channel("main", 0, kChannel, 1));
    queue.emit(kEvent, 2);
    queue.drain();
    EXPECT_EQ(log, (Log{"main [c7=1 e2]"}));
    log.clear();

    EXPECT_TRUE(queue.send_to_channel("main", 0, kChannel, 3));
    queue.deliver(*main, ordered_json{{"e", kEvent}, {"p", 4}});
    queue.page_loaded(*main);
    EXPECT_EQ(main->generation(), 1u);
    EXPECT_FALSE(queue.send_to_channel("main", 0, kChannel, 5)) << "refused once replaced";
    queue.drain();
    EXPECT_TRUE(log.empty()) << "neither the old batch nor the old channel's message";

    // An answer to the old document still leaves, but does not send the new one's batch early.
    queue.deliver(*main, ordered_json{{"e", kEvent}, {"p", 6}});
    queue.answer("main", 0, reply("old"));
    queue.answer("main", 1, reply("new"));
    queue.drain();
    EXPECT_EQ(log, (Log{"answer old", "main [e6]", "answer new"}));
}

TEST_F(MainQueueTest, AClosedWindowReceivesNothing) {
    auto main = open("main");
    auto other = open("other");
    queue.emit(kEvent, 1);
    queue.send_to_channel("main", 0, kChannel, 2);
    EXPECT_FALSE(queue.page_closed(*main)) << "another window remains";
    EXPECT_FALSE(main->alive());
    EXPECT_EQ(queue.page("main"), nullptr);
    queue.deliver(*main, ordered_json{{"e", kEvent}, {"p", 3}});
    queue.answer("main", 0, reply("late"));
    queue.drain();
    EXPECT_EQ(log, (Log{"answer late", "other [e1]"}));
    EXPECT_TRUE(queue.page_closed(*other)) << "the last window";
}

// Two backend threads produce while the main thread drains as drains are asked for: each one's
// events and answers reach the page in the order that thread produced them.
TEST_F(MainQueueTest, ConcurrentProducersKeepTheirOwnOrder) {
    // What reached the page or its caller, one entry per item: {producer, "e<i>" or "a<i>"}.
    std::vector<std::pair<int, std::string>> seen;
    class SequencePage final : public Page {
      public:
        explicit SequencePage(std::vector<std::pair<int, std::string>>& seen)
            : Page("main"), seen_(seen) {}

      protected:
        void dispatch(ordered_json batch) override {
            for (const auto& item : batch)
                seen_.emplace_back(item["p"][0], "e" + item["p"][1].dump());
        }

      private:
        std::vector<std::pair<int, std::string>>& seen_;
    };

    std::mutex mutex;
    std::condition_variable asked;
    bool drain_asked = false;
    MainQueue live(events, [&] {
        std::lock_guard lock(mutex);
        drain_asked = true;
        asked.notify_one();
    });
    live.add_page(std::make_shared<SequencePage>(seen));
    events.listen("main", kEvent);

    constexpr int kEach = 200;
    std::atomic<int> done{0};
    auto producer = [&](int who) {
        for (int i = 0; i < kEach; ++i) {
            live.emit(kEvent, ordered_json{who, i});
            live.answer("main", 0,
                        [&seen, who, i] { seen.emplace_back(who, "a" + std::to_string(i)); });
        }
        std::lock_guard lock(mutex);
        ++done;
        asked.notify_one();
    };
    std::thread a(producer, 0);
    std::thread b(producer, 1);
    for (bool finished = false; !finished;) {
        {
            std::unique_lock lock(mutex);
            asked.wait(lock, [&] { return drain_asked || done == 2; });
            finished = done == 2;
            drain_asked = false;
        }
        live.drain();
    }
    a.join();
    b.join();
    live.drain();

    for (int who : {0, 1}) {
        std::vector<std::string> own, expected;
        for (const auto& [producer, entry] : seen) {
            if (producer == who)
                own.push_back(entry);
        }
        for (int i = 0; i < kEach; ++i) {
            expected.push_back("e" + std::to_string(i));
            expected.push_back("a" + std::to_string(i));
        }
        EXPECT_EQ(own, expected) << "producer " << who;
    }
}

}  // namespace
}  // namespace quorvane::desktop

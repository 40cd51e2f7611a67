// The one FIFO queue through which other threads reach the main thread, and the pages it carries
// messages to. Events, answers and channel messages reach a page in the order they were produced:
// everything goes through the queue, the events and channel messages one drain produces for a page
// leave as one batch, and an answer first sends what the page is already owed. Nothing here needs
// a display; the window layer supplies how a drain is scheduled and how a batch enters a page.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/event_registry.hpp"

namespace quorvane::desktop {

// A window's page as the queue sees it: the document it shows now and what it is owed.
class Page {
  public:
    explicit Page(std::string label) : label_(std::move(label)) {}
    virtual ~Page() = default;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    const std::string& page_label() const { return label_; }
    // The document now shown; bumped per load. From any thread.
    std::uint64_t generation() const { return generation_; }
    // False once the window has been destroyed. From any thread.
    bool alive() const { return alive_; }

  protected:
    // Main thread: hands one batch (a JSON array of event and channel items) to the page in one
    // script call.
    virtual void dispatch(nlohmann::ordered_json batch) = 0;

  private:
    friend class MainQueue;
    const std::string label_;
    std::vector<nlohmann::ordered_json> batch_;  // main thread only
    std::atomic<bool> alive_{true};
    std::atomic<std::uint64_t> generation_{0};
};

class MainQueue {
  public:
    using Task = std::function<void()>;
    // `schedule` asks the main loop to call drain() later (never at once: post() may run on the
    // main thread inside a drain); from any thread, with the queue's lock held, so it must not
    // post. The constructing thread is the main thread.
    MainQueue(const EventRegistry& events, std::function<void()> schedule);

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Runs `task` on the main thread, after everything posted before it. From any thread.
    void post(Task task);
    // Main thread: runs what was posted, including what the tasks post, then sends every page
    // its batch.
    void drain();

    // The pages by window label. add_page and page_closed on the main thread; page from any.
    void add_page(std::shared_ptr<Page> page);
    std::shared_ptr<Page> page(std::string_view label) const;
    template <class T>
    std::shared_ptr<T> page_as(std::string_view label) const {
        return std::static_pointer_cast<T>(page(label));
    }
    std::vector<std::shared_ptr<Page>> pages() const;

    // Main thread: a new document was committed; what the old one was owed is dropped.
    void page_loaded(Page& page);
    // Main thread: the window was destroyed; answers whether it was the last.
    bool page_closed(Page& page);

    // Main thread: adds an event or channel item to the page's batch. Outside a drain (a signal
    // handler) it goes out on the next one.
    void deliver(Page& page, nlohmann::ordered_json item);
    // Main thread: sends the page's batch now, unless the window is gone.
    void flush(Page& page);

    // From any thread: the event for every page that listens to it when its turn comes.
    void emit(std::string event, nlohmann::ordered_json payload);
    // From any thread: the event for this window's page, if it listens to it when its turn comes.
    void emit_to(std::string label, std::string event, nlohmann::ordered_json payload);
    // From any thread: `reply` answers a call of the page's document `generation`. It joins the
    // queue behind what was produced before it, and sends what the page is owed before itself.
    void answer(std::string label, std::uint64_t generation, Task reply);
    // From any thread: a message on the channel the page's document `generation` passed. False
    // when that document is no longer shown: the message goes nowhere.
    bool send_to_channel(std::string label, std::uint64_t generation, std::uint32_t id,
                         nlohmann::ordered_json message);

  private:
    // The page with this label while it still shows document `generation`.
    std::shared_ptr<Page> current_page(std::string_view label, std::uint64_t generation) const;

    const EventRegistry& events_;
    const std::function<void()> schedule_;
    const std::thread::id main_thread_ = std::this_thread::get_id();

    std::mutex queue_mutex_;
    std::deque<Task> queue_;
    bool drain_scheduled_ = false;

    mutable std::mutex pages_mutex_;
    std::map<std::string, std::shared_ptr<Page>, std::less<>> pages_;
};

}  // namespace quorvane::desktop

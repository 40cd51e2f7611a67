#include "desktop/main_queue.hpp"

#include "desktop/page_message.hpp"

namespace quorvane::desktop {

MainQueue::MainQueue(const EventRegistry& events, std::function<void()> schedule)
    : events_(events), schedule_(std::move(schedule)) {}

void MainQueue::post(Task task) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
    if (drain_scheduled_)
        return;
    drain_scheduled_ = true;
    // Under the lock: the hand-over to the main loop is ordered by it too.
    schedule_();
}

void MainQueue::drain() {
    for (;;) {
        std::deque<Task> work;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) {
                drain_scheduled_ = false;
                break;
            }
            work.swap(queue_);
        }
        for (auto& task : work)
            task();
    }
    for (auto& page : pages())
        flush(*page);
}

void MainQueue::add_page(std::shared_ptr<Page> page) {
    std::lock_guard lock(pages_mutex_);
    std::string label = page->page_label();
    pages_[label] = std::move(page);
}

std::shared_ptr<Page> MainQueue::page(std::string_view label) const {
    std::lock_guard lock(pages_mutex_);
    auto it = pages_.find(label);
    return it == pages_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Page>> MainQueue::pages() const {
    std::lock_guard lock(pages_mutex_);
    std::vector<std::shared_ptr<Page>> all;
    for (const auto& [label, page] : pages_)
        all.push_back(page);
    return all;
}

std::shared_ptr<Page> MainQueue::current_page(std::string_view label,
                                              std::uint64_t generation) const {
    auto found = page(label);
    return found && found->generation() == generation ? found : nullptr;
}

void MainQueue::page_loaded(Page& page) {
    page.generation_++;
    page.batch_.clear();
}

bool MainQueue::page_closed(Page& page) {
    page.alive_ = false;
    page.batch_.clear();
    std::lock_guard lock(pages_mutex_);
    pages_.erase(page.page_label());
    return pages_.empty();
}

void MainQueue::deliver(Page& page, nlohmann::ordered_json item) {
    page.batch_.push_back(std::move(item));
    if (on_main_thread())
        post([] {});
}

void MainQueue::flush(Page& page) {
    if (page.batch_.empty() || !page.alive_) {
        page.batch_.clear();
        return;
    }
    auto batch = nlohmann::ordered_json::array();
    for (auto& item : page.batch_)
        batch.push_back(std::move(item));
    page.batch_.clear();
    page.dispatch(std::move(batch));
}

void MainQueue::emit(std::string event, nlohmann::ordered_json payload) {
    post([this, event = std::move(event), payload = std::move(payload)] {
        for (const auto& label : events_.windows_listening(event)) {
            if (auto listener = page(label))
                deliver(*listener, event_item(event, payload));
        }
    });
}

void MainQueue::emit_to(std::string label, std::string event, nlohmann::ordered_json payload) {
    post([this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        auto target = page(label);
        if (target && events_.has_listener(label, event))
            deliver(*target, event_item(event, payload));
    });
}

void MainQueue::answer(std::string label, std::uint64_t generation, Task reply) {
    auto send = [this, label = std::move(label), generation, reply = std::move(reply)] {
        // Whatever was produced for this page before the answer goes out first.
        if (auto target = current_page(label, generation))
            flush(*target);
        reply();
    };
    // Queued on the main thread too: an event the page emitted just before (a framework command
    // answered at once) is still a posted task, and the answer must not overtake it.
    post(std::move(send));
}

bool MainQueue::send_to_channel(std::string label, std::uint64_t generation, std::uint32_t id,
                                nlohmann::ordered_json message) {
    if (!current_page(label, generation))
        return false;
    post([this, label = std::move(label), generation, id, message = std::move(message)] {
        if (auto target = current_page(label, generation))
            deliver(*target, channel_item(id, message));
    });
    return true;
}

}  // namespace quorvane::desktop

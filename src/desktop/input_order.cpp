#include "desktop/input_order.hpp"

#include <algorithm>

namespace quorvane::desktop {

namespace {
// Enough to recognise the view's second pass of any key still in flight.
constexpr std::size_t kRecentKeys = 64;
}  // namespace

InputOrder::InputOrder(std::chrono::milliseconds bound) : bound_(bound) {}

bool InputOrder::known(const KeyStamp& stamp) const {
    return std::find(recent_.begin(), recent_.end(), stamp) != recent_.end();
}

void InputOrder::note_sent(const KeyStamp& stamp) {
    ++sent_;
    if (recent_.size() == kRecentKeys)
        recent_.erase(recent_.begin());
    recent_.push_back(stamp);
}

void InputOrder::start_wait(Clock::time_point now) {
    head_waits_ = true;
    deadline_ = now + bound_;
}

bool InputOrder::arrive(const Event& event, Clock::time_point now) {
    // The view passing on a key the page left unhandled: already counted, and it must not wait
    // behind what came after it.
    if (event.kind == Kind::key && known(event.stamp))
        return true;
    if (!held_.empty()) {
        held_.push_back(event);
        return false;
    }
    switch (event.kind) {
        case Kind::key:
            note_sent(event.stamp);
            return true;
        case Kind::press:
            if (!keys_pending())
                return true;
            held_.push_back(event);
            start_wait(now);
            return false;
        case Kind::other:
            return true;
    }
    return true;
}

bool InputOrder::waiting() const {
    return !held_.empty();
}

void InputOrder::page_answered(std::uint64_t handled, Clock::time_point now) {
    if (head_waits_ && handled > handled_)
        start_wait(now);
    handled_ = handled;
}

void InputOrder::page_unknown() {
    // Nothing to wait for that could ever be told: count every key sent as handled.
    offset_ = sent_ > handled_ ? sent_ - handled_ : 0;
}

void InputOrder::page_changed() {
    sent_ = handled_ = offset_ = 0;
}

std::vector<std::uint64_t> InputOrder::release(Clock::time_point now) {
    std::vector<std::uint64_t> out;
    bool expired = head_waits_ && now >= deadline_;
    if (expired) {
        // The page counted nothing for the whole bound: the keys still missing never reach it (a
        // key an input method kept, say), and waiting for them again would stall every click.
        offset_ = sent_ > handled_ ? sent_ - handled_ : 0;
    }
    while (!held_.empty()) {
        const Event& head = held_.front();
        if (head.kind == Kind::press && keys_pending() && !expired) {
            if (!head_waits_)
                start_wait(now);
            break;
        }
        if (head.kind == Kind::key)
            note_sent(head.stamp);
        if (head.kind == Kind::press)
            head_waits_ = false;
        out.push_back(head.id);
        held_.pop_front();
    }
    if (held_.empty())
        head_waits_ = false;
    return out;
}

std::vector<std::uint64_t> InputOrder::drop() {
    std::vector<std::uint64_t> out;
    for (const Event& event : held_)
        out.push_back(event.id);
    held_.clear();
    head_waits_ = false;
    return out;
}

}  // namespace quorvane::desktop

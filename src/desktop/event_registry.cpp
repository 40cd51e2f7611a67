#include "desktop/event_registry.hpp"

#include <algorithm>

namespace quorvane::desktop {

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::uint64_t EventRegistry::listen(std::string_view window, std::string_view event) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = ++next_id_;
    listeners_[{std::string(window), std::string(event)}].insert(id);
    listened_.notify_all();
    return id;
}

bool EventRegistry::unlisten(std::string_view window, std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(std::pair{std::string(window), std::string(event)});
    if (it == listeners_.end() || it->second.erase(id) == 0)
        return false;
    if (it->second.empty())
        listeners_.erase(it);
    return true;
}

void EventRegistry::reset_window(std::string_view window) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first.first == window; });
}

bool EventRegistry::has_listener(std::string_view window, std::string_view event) const {
    std::lock_guard lock(mutex_);
    return listeners_.contains(std::pair{std::string(window), std::string(event)});
}

std::vector<std::string> EventRegistry::windows_listening(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> windows;
    for (const auto& [key, ids] : listeners_) {
        if (key.second == event)
            windows.push_back(key.first);
    }
    return windows;
}

bool EventRegistry::wait_for_listener(std::string_view event,
                                      std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return listened_.wait_until(lock, deadline, [&] { return any_window_listening(event); });
}

bool EventRegistry::any_window_listening(std::string_view event) const {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [&](const auto& entry) { return entry.first.second == event; });
}

}  // namespace quorvane::desktop

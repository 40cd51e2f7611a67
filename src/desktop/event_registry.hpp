// The page listeners of named events, per window. A window's listeners belong to the document
// that registered them and are dropped when it is replaced or the window is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::desktop {

// The window's own close requests travel as this event.
inline constexpr std::string_view kCloseRequestedEvent = "framework://close-requested";

// Event names: non-empty, letters, digits and "-", "/", ":", "_" only.
bool valid_event_name(std::string_view name);
inline constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

class EventRegistry {
  public:
    std::uint64_t listen(std::string_view window, std::string_view event);
    // False when no such listener exists.
    bool unlisten(std::string_view window, std::string_view event, std::uint64_t id);
    void reset_window(std::string_view window);
    bool has_listener(std::string_view window, std::string_view event) const;
    // The windows with at least one listener of the event.
    std::vector<std::string> windows_listening(std::string_view event) const;
    // Waits until some window listens to the event, at most until the deadline; answers whether
    // one does.
    bool wait_for_listener(std::string_view event,
                           std::chrono::steady_clock::time_point deadline) const;

  private:
    bool any_window_listening(std::string_view event) const;  // mutex_ held

    mutable std::mutex mutex_;
    mutable std::condition_variable listened_;  // notified by every listen
    std::uint64_t next_id_ = 0;
    // (window, event) -> listener ids
    std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>, std::less<>> listeners_;
};

}  // namespace quorvane::desktop

#pragma once
// Keeps typed keys ahead of the click that follows them. The web view sends key events to its web
// process one at a time, each after the page answered the one before, while a mouse button goes
// at once: on a busy page a click could overtake the keys still waiting and move the focus away,
// so that "41.3874" became "4". This decides, for each input event the view is about to get,
// whether it goes on now or waits until the page has handled every key sent before it, for as long
// as the page keeps handling them (a page that stops counting is waited for no longer than a
// bound). Display-free: the window glue feeds it events and the page's count of keys it handled,
// and delivers what it releases (input_order_gtk.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quorvane::desktop {

class InputOrder {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Kind {
        key,    // a key press or release: the page counts each one it handles
        press,  // a pointer button press: it may move the focus, so it waits for the keys
        other,  // motion, release, scroll: waits only behind what already waits
    };

    // What tells a key event apart from the view's own later pass of the same event (a key the
    // page left unhandled goes back through the window's bindings, carrying the same stamp).
    struct KeyStamp {
        int type = 0;
        std::uint32_t time = 0;
        std::uint32_t code = 0;
        bool operator==(const KeyStamp&) const = default;
    };

    struct Event {
        Kind kind = Kind::other;
        KeyStamp stamp;        // keys only
        std::uint64_t id = 0;  // the caller's handle for a held event
    };

    explicit InputOrder(std::chrono::milliseconds bound = std::chrono::seconds(3));

    // An event on its way to the view. True: it goes on now (a key is counted as sent). False: it
    // is held under its id until release() hands it back.
    bool arrive(const Event& event, Clock::time_point now);

    // Whether the page must be asked how many keys it has handled: something waits for it.
    bool waiting() const;

    // The page's count of keys handled since its document started. A count that grew gives the
    // waiting press the whole bound again: the bound ends a wait on a page that stopped counting,
    // not one on a slow page that is still working through the keys.
    void page_answered(std::uint64_t handled, Clock::time_point now);
    // The page cannot tell (no counter in it): nothing waits for it.
    void page_unknown();

    // A new document in the view: its count starts again.
    void page_changed();

    // The ids of held events that may go on now, in their order; keys among them are counted as
    // sent. Stops at a press that must wait for them. When the page counted nothing for the whole
    // bound, everything goes.
    std::vector<std::uint64_t> release(Clock::time_point now);

    // When the wait at the head ends at the latest (meaningful only while waiting()).
    Clock::time_point deadline() const { return deadline_; }

    // Everything held is dropped (the view is gone); answers the ids so that the caller frees them.
    std::vector<std::uint64_t> drop();

  private:
    bool keys_pending() const { return sent_ > acknowledged(); }
    std::uint64_t acknowledged() const { return handled_ + offset_; }
    bool known(const KeyStamp& stamp) const;
    void note_sent(const KeyStamp& stamp);
    void start_wait(Clock::time_point now);

    std::chrono::milliseconds bound_;
    std::deque<Event> held_;
    std::uint64_t sent_ = 0;     // keys handed to the view since the document started
    std::uint64_t handled_ = 0;  // the page's last answer
    std::uint64_t offset_ = 0;   // keys the page will never count (given up after a stalled wait)
    bool head_waits_ = false;
    Clock::time_point
        deadline_{};  // the bound of the wait at the head, from its start or the last count
    std::vector<KeyStamp> recent_;  // stamps of the last keys sent, newest last
};

}  // namespace quorvane::desktop

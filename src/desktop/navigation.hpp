// Where the application's web view may go. Its own documents live on one fixed origin, which must
// never change (local storage is keyed by it); an outside web address the user asked for opens in
// the system browser; nothing else (dropped files, other schemes, new windows) goes anywhere.
#pragma once

#include <string_view>

namespace quorvane::desktop {

inline constexpr std::string_view kAppScheme = "quorvane";
inline constexpr std::string_view kAppOrigin = "quorvane://localhost";

// The application's origin itself, or an address under it.
bool is_app_uri(std::string_view uri);

enum class Navigation {
    Load,         // the view follows it
    OpenOutside,  // the view stays; the system browser opens it
    Refuse,       // goes nowhere
};

// A navigation of the view to `uri`, in place or into a new window (which the application never
// opens), started by the user's gesture or not.
Navigation decide_navigation(std::string_view uri, bool new_window, bool user_gesture);

// Keeps the main frame on the application's origin: a document that got elsewhere some other way
// (about:blank from an automation session, an error page) is replaced by the configured page, a
// few times in a row at most, so that a page that cannot load does not reload for ever.
class HomeKeeper {
  public:
    static constexpr int kMaxReturns = 3;

    // After a document at `uri` committed: whether to load the configured page again.
    bool send_home(std::string_view uri);

  private:
    int returns_ = 0;  // since the last document on the origin
};

}  // namespace quorvane::desktop

#include "desktop/navigation.hpp"

namespace quorvane::desktop {
namespace {

// An address below the origin: "quorvane://localhost/…", never "quorvane://localhost.evil/…".
bool under_app_origin(std::string_view uri) {
    return uri.starts_with(kAppOrigin) && uri.substr(kAppOrigin.size()).starts_with('/');
}

}  // namespace

bool is_app_uri(std::string_view uri) {
    return uri == kAppOrigin || under_app_origin(uri);
}

Navigation decide_navigation(std::string_view uri, bool new_window, bool user_gesture) {
    // A blob the page made (a file it saves) belongs to the page's own origin.
    constexpr std::string_view kBlob = "blob:";
    bool same_origin =
        is_app_uri(uri) || (uri.starts_with(kBlob) && under_app_origin(uri.substr(kBlob.size())));
    if (same_origin && !new_window)
        return Navigation::Load;
    bool web = uri.starts_with("https://") || uri.starts_with("http://");
    if (web && (new_window || user_gesture))
        return Navigation::OpenOutside;
    return Navigation::Refuse;
}

bool HomeKeeper::send_home(std::string_view uri) {
    if (is_app_uri(uri)) {
        returns_ = 0;
        return false;
    }
    if (returns_ >= kMaxReturns)
        return false;
    ++returns_;
    return true;
}

}  // namespace quorvane::desktop

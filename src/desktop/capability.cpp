#include "desktop/capability.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quorvane::desktop {

std::optional<std::string> Capability::check(std::string_view command,
                                             std::string_view window_label,
                                             bool local_origin) const {
    bool window_granted = std::find(windows.begin(), windows.end(), window_label) != windows.end();
    if (window_granted && (local_origin || !local) && commands.contains(command)) {
        return std::nullopt;
    }
    return "Command " + short_prefix(command) + " is not allowed for window " +
           std::string(window_label) + " by the capability " + identifier;
}

}  // namespace quorvane::desktop

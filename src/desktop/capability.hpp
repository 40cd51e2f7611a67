// Which framework commands the page may call: one grant for the window "main", local pages only.
// The application's own commands are not subject to it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop {

// Framework commands carry this prefix; everything else is an application command.
inline constexpr std::string_view kFrameworkCommandPrefix = "framework:";

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // window labels the grant applies to
    bool local = true;                 // pages on the application scheme only
    std::set<std::string, std::less<>> commands;

    // The refusal text, or nothing when the command may run.
    std::optional<std::string> check(std::string_view command, std::string_view window_label,
                                     bool local_origin) const;
};

}  // namespace quorvane::desktop

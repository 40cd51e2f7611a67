// Where the application keeps things on this machine (XDG base directories).
#pragma once

#include <filesystem>
#include <string_view>

#include "desktop/error.hpp"

namespace quorvane::desktop {

// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>; relative values are ignored.
DesktopResult<std::filesystem::path> app_local_data_dir(std::string_view identifier);

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();

// The running executable (/proc/self/exe resolved).
DesktopResult<std::filesystem::path> current_exe();

// A private directory for the single-instance lock and socket: $XDG_RUNTIME_DIR/<identifier>, else
// <application data directory>/instance. Created with mode 0700; refused if it is not ours or not
// private.
DesktopResult<std::filesystem::path> instance_runtime_dir(std::string_view identifier);

// The user's download directory (XDG user dirs), else $HOME/Downloads.
DesktopResult<std::filesystem::path> download_dir();

}  // namespace quorvane::desktop

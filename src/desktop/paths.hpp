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

// Makes `dir` a directory of this user's alone and answers it: the missing directories on its way
// are created 0700, as the XDG base directory rules ask, and `dir` itself, when it already exists
// open to others (an older version made it 0755), loses every permission of group and others.
// Refused when `dir` is not a directory this user owns. For the application's own directories
// only: their contents are private as soon as the directory is.
DesktopResult<std::filesystem::path> make_private_dir(const std::filesystem::path& dir);

// A private directory for the single-instance lock file, which also holds the instance socket's
// address: $XDG_RUNTIME_DIR/<identifier>, else <application data directory>/instance. Created
// with mode 0700; refused if it is not ours or not private.
DesktopResult<std::filesystem::path> instance_runtime_dir(std::string_view identifier);

// The user's download directory (XDG user dirs), else $HOME/Downloads.
DesktopResult<std::filesystem::path> download_dir();

}  // namespace quorvane::desktop

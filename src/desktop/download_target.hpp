// Where a file the page downloads is saved.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvane::desktop {

// A path in `dir` for the name the page suggested. Only the name's last component counts, so a
// suggested name never picks the directory; an empty name, "." and ".." become "download". A name
// already taken gets " (1)", " (2)"… before its extension, so nothing is overwritten.
std::filesystem::path download_target(const std::filesystem::path& dir, std::string_view suggested);

}  // namespace quorvane::desktop

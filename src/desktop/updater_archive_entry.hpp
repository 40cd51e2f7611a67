// What an update archive may hold: entries whose paths, and whose links' targets, stay inside the
// installation directory, and nothing but files, directories and links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/error.hpp"

struct archive;
struct archive_entry;

namespace quorvane::desktop::update_detail {

// The archive library's text for its last failure on `a`.
std::string archive_text(struct archive* a);

// The entry's path relative to the staging root, with "." parts dropped: nothing for an absolute
// path or one with a ".." part; empty for the root itself.
std::optional<std::filesystem::path> path_inside(std::string_view name);

// Checks one entry; answers its path relative to the staging root, or nothing for the root
// entry itself.
DesktopResult<std::optional<std::filesystem::path>> checked_entry(struct archive_entry* entry);

// Every link below `root`, followed on disk, must end inside `root`.
DesktopResult<void> check_links(const std::filesystem::path& root);

}  // namespace quorvane::desktop::update_detail

// Where a file the page downloads is saved, and how it gets there without ever writing through a
// link. The web view writes a download into a private directory made for it inside the download
// directory; once complete, it is moved to its name by a rename that never replaces anything, so
// an entry already there, a link (even one that points nowhere) included, only makes the name
// taken.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "desktop/error.hpp"

namespace quorvane::desktop {

// The `n`th name a download suggested as `suggested` may take in `dir`: only the suggested name's
// last component counts, so a suggested name never picks the directory; an empty name, "." and
// ".." become "download". Choice 0 is the name itself, then " (1)", " (2)"… before its extension.
std::filesystem::path download_target(const std::filesystem::path& dir, std::string_view suggested,
                                      std::size_t n = 0);

// A download while the web view writes it: `file` in `dir`, a directory of this user's alone that
// mkdtemp made in the download directory (the same file system, so the final move is a rename).
struct StagedDownload {
    std::filesystem::path dir;
    std::filesystem::path file;
};

DesktopResult<StagedDownload> stage_download(const std::filesystem::path& download_dir,
                                             std::string_view suggested);

// Moves a complete download to the first of its names that is free in the download directory,
// and removes its staging directory. A name counts as taken whatever holds it; nothing is
// replaced and no link is followed, however the directory changes meanwhile. Answers where the
// file was saved.
DesktopResult<std::filesystem::path> place_download(const StagedDownload& staged,
                                                    const std::filesystem::path& download_dir,
                                                    std::string_view suggested);

// Removes a download that failed or was cancelled, with its staging directory.
void discard_download(const StagedDownload& staged);

}  // namespace quorvane::desktop

// Installs a verified update archive: a tar archive (plain, or compressed with gzip, xz or zstd)
// whose paths are relative to the installation directory, the directory of the running
// executable.
//
// Everything is first unpacked into a staging directory inside the installation directory (so
// that each move is a rename on one file system). Entries with absolute paths, "..", links that
// lead outside the staging directory and special files are refused before anything installed is
// touched. Then each file replaces its installed counterpart with one atomic rename; should a
// rename fail, the files replaced so far are put back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "desktop/error.hpp"

namespace quorvane::desktop {

// The most file data an update may unpack to: far above any release, far below what would fill
// a disk from a small archive of zeros.
inline constexpr std::uint64_t kMaxUnpackedUpdateBytes = 512ull * 1024 * 1024;

// Never writes through a link of the installed tree: an installed link where the archive has a
// directory fails the installation. An archive whose files add up to more than
// `max_unpacked_bytes` is refused, with nothing installed.
DesktopResult<void> install_update_archive(std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& install_dir,
                                           std::uint64_t max_unpacked_bytes = kMaxUnpackedUpdateBytes);

}  // namespace quorvane::desktop

// Installs a verified update archive: a tar archive (plain, or compressed with gzip, xz or zstd)
// whose paths are relative to the installation directory, the directory of the running
// executable.
//
// Everything is first unpacked into a staging directory inside the installation directory (so
// that each move is a rename on one file system). Entries with absolute paths, "..", links that
// lead outside the staging directory and special files are refused before anything installed is
// touched. Every staged file is then read back and compared with what the archive holds, so that a
// full disk or a failing write stops the installation before it starts. Then each file replaces
// its installed counterpart with one atomic rename; should a rename fail, the files replaced so far
// are put back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "desktop/error.hpp"

namespace quorvane::desktop {

// The most file data an update may unpack to: far above any release, far below what would fill
// a disk from a small archive of zeros.
inline constexpr std::uint64_t kMaxUnpackedUpdateBytes = 512ull * 1024 * 1024;

// Writes `size` bytes into a staged file at `offset` as pwrite(2) does: answers how many bytes it
// wrote, or -1 with errno set.
using StagedFileWriter =
    std::function<long(int fd, const void* data, std::size_t size, std::uint64_t offset)>;

struct ArchiveInstallOptions {
    // An archive whose files add up to more is refused, with nothing installed.
    std::uint64_t max_unpacked_bytes = kMaxUnpackedUpdateBytes;
    // Empty: pwrite(2). Tests put in one that fails as a full disk does.
    StagedFileWriter write;
};

// Never writes through a link of the installed tree: an installed link where the archive has a
// directory fails the installation.
DesktopResult<void> install_update_archive(std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& install_dir,
                                           const ArchiveInstallOptions& options = {});
// The same for the archive in the file `archive_fd`, read from its start.
DesktopResult<void> install_update_archive(int archive_fd, const std::filesystem::path& install_dir,
                                           const ArchiveInstallOptions& options = {});

// Whether this user may replace the files below `install_dir`; fails with a text that says why
// not, and that the update must then come from whoever installed the application.
DesktopResult<void> check_install_replaceable(const std::filesystem::path& install_dir);

}  // namespace quorvane::desktop

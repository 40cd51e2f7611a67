// The staged copy of an update archive: its entries written below one directory, never through a
// link, each file's data through a writer checked for short and failed writes, and then every
// file read back and compared with what the archive holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "desktop/error.hpp"
#include "desktop/updater_archive.hpp"
#include "desktop/updater_fd.hpp"

struct archive;
struct archive_entry;

namespace quorvane::desktop::update_detail {

// A BLAKE2b hash of a file's bytes.
using Hash = std::array<std::uint8_t, 32>;

class StagedTree {
  public:
    // Files below `root` may add up to `limit` bytes; `write` empty means pwrite(2).
    StagedTree(std::filesystem::path root, StagedFileWriter write, std::uint64_t limit);

    DesktopResult<void> open();

    // Writes the entry that `in` has just read, at `inside`, a path checked_entry accepted.
    DesktopResult<void> add(struct archive* in, struct archive_entry* entry,
                            const std::filesystem::path& inside);

    // Reads every staged file back: each must hold exactly what the archive does.
    DesktopResult<void> verify() const;

    std::size_t file_count() const { return files_.size(); }

  private:
    struct Expected {
        std::uint64_t size = 0;
        Hash hash{};
    };

    static DesktopError failure(const std::filesystem::path& inside, const std::string& why);
    DesktopResult<Fd> parent_of(const std::filesystem::path& inside, bool create) const;
    static DesktopResult<void> clear(int dir, const std::filesystem::path& inside);
    DesktopResult<void> add_file(struct archive* in, struct archive_entry* entry, int dir,
                                 const std::filesystem::path& inside);
    DesktopResult<void> write_all(int fd, const void* data, std::size_t size,
                                  std::uint64_t offset) const;

    std::filesystem::path root_;
    StagedFileWriter write_;
    std::uint64_t limit_;
    std::uint64_t budget_;
    Fd root_fd_;
    std::map<std::filesystem::path, Expected> files_;
};

}  // namespace quorvane::desktop::update_detail

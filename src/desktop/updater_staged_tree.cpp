#include "desktop/updater_staged_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "desktop/updater_archive_entry.hpp"

namespace quorvane::desktop::update_detail {
namespace {

namespace fs = std::filesystem;

// BLAKE2b of a file's bytes, holes included as the zeros they read as.
class Hasher {
  public:
    Hasher() { crypto_generichash_init(&state_, nullptr, 0, Hash().size()); }
    void add(const void* data, std::size_t size) {
        crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
    }
    void add_zeros(std::uint64_t count) {
        static const std::array<std::uint8_t, 64 * 1024> zeros{};
        while (count > 0) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
            add(zeros.data(), piece);
            count -= piece;
        }
    }
    Hash finish() {
        Hash hash{};
        crypto_generichash_final(&state_, hash.data(), hash.size());
        return hash;
    }

  private:
    crypto_generichash_state state_{};
};

DesktopError too_large(std::uint64_t limit) {
    return DesktopError{"The update archive unpacks to more than " +
                        std::to_string(limit / (1024 * 1024)) +
                        " MiB, more than any release of the application; nothing was installed."};
}

}  // namespace

StagedTree::StagedTree(fs::path root, StagedFileWriter write, std::uint64_t limit)
    : root_(std::move(root)), write_(std::move(write)), limit_(limit), budget_(limit) {
    if (!write_) {
        write_ = [](int fd, const void* data, std::size_t size, std::uint64_t offset) {
            return static_cast<long>(::pwrite(fd, data, size, static_cast<off_t>(offset)));
        };
    }
}

DesktopResult<void> StagedTree::open() {
    root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd_.get() < 0)
        return DesktopError{"The update cannot be staged: " + errno_text(errno) + "."};
    return {};
}

DesktopResult<void> StagedTree::add(struct archive* in, struct archive_entry* entry,
                                    const fs::path& inside) {
    auto parent = parent_of(inside, /*create=*/true);
    if (!parent.ok())
        return parent.error();
    const int dir = parent.value().get();
    const std::string name = inside.filename().string();
    files_.erase(inside);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        const fs::path target = *path_inside(hardlink);
        auto target_parent = parent_of(target, /*create=*/false);
        if (!target_parent.ok())
            return target_parent.error();
        auto cleared = clear(dir, inside);
        if (!cleared.ok())
            return cleared;
        // Without AT_SYMLINK_FOLLOW: a link to a link links the link itself.
        if (::linkat(target_parent.value().get(), target.filename().c_str(), dir, name.c_str(),
                     0) != 0)
            return failure(inside, errno_text(errno));
        return {};
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            if (::mkdirat(dir, name.c_str(), 0755) != 0) {
                struct stat existing {};
                if (errno != EEXIST ||
                    ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISDIR(existing.st_mode))
                    return failure(inside, "a file or link of that name is in the archive");
            }
            return {};
        case AE_IFLNK: {
            auto cleared = clear(dir, inside);
            if (!cleared.ok())
                return cleared;
            if (::symlinkat(archive_entry_symlink(entry), dir, name.c_str()) != 0)
                return failure(inside, errno_text(errno));
            return {};
        }
        default:
            return add_file(in, entry, dir, inside);
    }
}

DesktopResult<void> StagedTree::verify() const {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (const auto& [inside, expected] : files_) {
        auto parent = parent_of(inside, /*create=*/false);
        if (!parent.ok())
            return parent.error();
        Fd file(::openat(parent.value().get(), inside.filename().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0)
            return failure(inside, errno_text(errno));
        Hasher hasher;
        std::uint64_t size = 0;
        for (;;) {
            const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return failure(inside, errno_text(errno));
            if (got == 0)
                break;
            hasher.add(buffer.data(), static_cast<std::size_t>(got));
            size += static_cast<std::uint64_t>(got);
        }
        if (size != expected.size || hasher.finish() != expected.hash)
            return failure(inside, "the staged file does not hold what the archive does");
    }
    return {};
}

DesktopError StagedTree::failure(const fs::path& inside, const std::string& why) {
    return DesktopError{
        "The update cannot be unpacked: " + in_quotes(short_prefix(inside.string())) + ": " + why +
        ". The installed files were left as they were."};
}

// Opens the directory that holds `inside`, making the missing ones when asked; never through a
// link, which an earlier entry may have made.
DesktopResult<Fd> StagedTree::parent_of(const fs::path& inside, bool create) const {
    Fd dir(::dup(root_fd_.get()));
    if (dir.get() < 0)
        return failure(inside, errno_text(errno));
    for (const fs::path& part : inside.parent_path()) {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(dir.get(), part.c_str(), flags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return failure(inside, errno_text(errno));
            next = ::openat(dir.get(), part.c_str(), flags);
        }
        if (next < 0) {
            return failure(inside, errno == ELOOP || errno == ENOTDIR
                                       ? "it lies beyond a link or a file of the archive"
                                       : errno_text(errno));
        }
        dir = Fd(next);
    }
    return dir;
}

// Makes room for an entry that replaces an earlier one of the same name, as tar does.
DesktopResult<void> StagedTree::clear(int dir, const fs::path& inside) {
    const std::string name = inside.filename().string();
    struct stat existing {};
    if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? DesktopResult<void>() : failure(inside, errno_text(errno));
    if (S_ISDIR(existing.st_mode))
        return failure(inside, "a directory of that name is in the archive");
    if (::unlinkat(dir, name.c_str(), 0) != 0)
        return failure(inside, errno_text(errno));
    return {};
}

DesktopResult<void> StagedTree::add_file(struct archive* in, struct archive_entry* entry, int dir,
                                         const fs::path& inside) {
    // Refused on the header's word, before a byte of it is written.
    const la_int64_t header_size = archive_entry_size(entry);
    const std::uint64_t size = header_size > 0 ? static_cast<std::uint64_t>(header_size) : 0;
    if (size > budget_)
        return too_large(limit_);
    budget_ -= size;
    auto cleared = clear(dir, inside);
    if (!cleared.ok())
        return cleared;
    const std::string name = inside.filename().string();
    Fd file(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        return failure(inside, errno_text(errno));
    // No set-id bits and nothing writable by others, whatever the archive says.
    if (::fchmod(file.get(), archive_entry_perm(entry) & 0755) != 0)
        return failure(inside, errno_text(errno));
    Hasher hasher;
    std::uint64_t at = 0;  // where the data read so far ends
    for (;;) {
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(in, &block, &length, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return DesktopError{"The update archive cannot be read: " + archive_text(in)};
        if (offset < 0 || static_cast<std::uint64_t>(offset) + length > size)
            return too_large(limit_);
        if (static_cast<std::uint64_t>(offset) < at)
            return DesktopError{"The update archive cannot be read: the data of " +
                                in_quotes(short_prefix(inside.string())) + " overlaps itself."};
        hasher.add_zeros(static_cast<std::uint64_t>(offset) - at);
        hasher.add(block, length);
        auto written = write_all(file.get(), block, length, static_cast<std::uint64_t>(offset));
        if (!written.ok())
            return failure(inside, "writing it failed: " + written.error().message);
        at = static_cast<std::uint64_t>(offset) + length;
    }
    hasher.add_zeros(size - at);
    // The size covers a hole at the end; fsync reports what the disk refused late.
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0 || ::fsync(file.get()) != 0)
        return failure(inside, "writing it failed: " + errno_text(errno));
    files_[inside] = {size, hasher.finish()};
    return {};
}

DesktopResult<void> StagedTree::write_all(int fd, const void* data, std::size_t size,
                                          std::uint64_t offset) const {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const long wrote = write_(fd, bytes, size, offset);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return DesktopError{errno_text(errno)};
        if (wrote == 0)
            return DesktopError{"nothing more could be written"};
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
        offset += static_cast<std::uint64_t>(wrote);
    }
    return {};
}

}  // namespace quorvane::desktop::update_detail

#include "desktop/updater_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;

struct ReaderDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;

// An open file descriptor, closed when this goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// The entry's path relative to the staging root, with "." parts dropped: nothing for an absolute
// path or one with a ".." part; empty for the root itself.
std::optional<fs::path> path_inside(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    fs::path inside;
    for (const fs::path& part : fs::path(name)) {
        if (part == "..")
            return std::nullopt;
        if (part.empty() || part == ".")
            continue;
        inside /= part;
    }
    return inside;
}

// Whether a symbolic link at `link` (relative to the root) with this target stays inside the root
// when read as written. The links are checked again on disk once everything is unpacked, because
// a link through another link can climb further than its text says.
bool link_text_stays_inside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    const fs::path parent = link.parent_path();
    long depth = std::distance(parent.begin(), parent.end());
    for (const fs::path& part : fs::path(target)) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

bool is_within(const fs::path& path, const fs::path& root) {
    auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    (void)path_at;
    return root_end == root.end();
}

DesktopError too_large(std::uint64_t limit) {
    return DesktopError{"The update archive unpacks to more than " +
                        std::to_string(limit / (1024 * 1024)) +
                        " MiB, more than any release of the application; nothing was installed."};
}

// Checks one entry; answers its path relative to the staging root, or nothing for the root
// entry itself.
DesktopResult<std::optional<fs::path>> checked_entry(struct archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto inside = path_inside(name);
    if (!inside)
        return DesktopError{"The update archive entry " + in_quotes(name) +
                            " points outside the installation directory."};
    if (inside->empty())
        return std::optional<fs::path>();
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink) {
        auto link_inside = path_inside(hardlink);
        if (!link_inside || link_inside->empty())
            return DesktopError{"The update archive entry " + in_quotes(name) +
                                " links outside the installation directory."};
        // Data of its own would be written into the file it links to.
        if (archive_entry_size(entry) > 0)
            return DesktopError{"The update archive entry " + in_quotes(name) +
                                " is a hard link that carries data."};
    } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !link_text_stays_inside(*inside, target))
            return DesktopError{"The update archive entry " + in_quotes(name) +
                                " links outside the installation directory."};
    } else if (type != AE_IFDIR && type != AE_IFREG) {
        return DesktopError{"The update archive entry " + in_quotes(name) +
                            " is neither a file, a directory nor a link."};
    }
    return std::optional<fs::path>(std::move(*inside));
}

using Hash = std::array<std::uint8_t, 32>;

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

// The staged copy of the archive: its entries written below one directory, never through a link,
// and each file's size and hash as the archive holds it, to compare the staged files with.
class StagedTree {
  public:
    StagedTree(fs::path root, StagedFileWriter write, std::uint64_t limit)
        : root_(std::move(root)), write_(std::move(write)), limit_(limit), budget_(limit) {
        if (!write_) {
            write_ = [](int fd, const void* data, std::size_t size, std::uint64_t offset) {
                return static_cast<long>(::pwrite(fd, data, size, static_cast<off_t>(offset)));
            };
        }
    }

    DesktopResult<void> open() {
        root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root_fd_.get() < 0)
            return DesktopError{"The update cannot be staged: " + errno_text(errno) + "."};
        return {};
    }

    // Writes the entry that `in` has just read, at `inside`.
    DesktopResult<void> add(struct archive* in, struct archive_entry* entry,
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

    // Reads every staged file back: each must hold exactly what the archive does.
    DesktopResult<void> verify() const {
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

    std::size_t file_count() const { return files_.size(); }

  private:
    struct Expected {
        std::uint64_t size = 0;
        Hash hash{};
    };

    static DesktopError failure(const fs::path& inside, const std::string& why) {
        return DesktopError{"The update cannot be unpacked: " + in_quotes(inside.string()) + ": " +
                            why + ". The installed files were left as they were."};
    }

    // Opens the directory that holds `inside`, making the missing ones when asked; never through
    // a link, which an earlier entry may have made.
    DesktopResult<Fd> parent_of(const fs::path& inside, bool create) const {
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
    static DesktopResult<void> clear(int dir, const fs::path& inside) {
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

    DesktopResult<void> add_file(struct archive* in, struct archive_entry* entry, int dir,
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
        Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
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
                                    in_quotes(inside.string()) + " overlaps itself."};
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

    DesktopResult<void> write_all(int fd, const void* data, std::size_t size,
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

    fs::path root_;
    StagedFileWriter write_;
    std::uint64_t limit_;
    std::uint64_t budget_;
    Fd root_fd_;
    std::map<fs::path, Expected> files_;
};

// Unpacks the whole archive that `in` reads into `tree`.
DesktopResult<void> unpack(struct archive* in, StagedTree& tree) {
    auto opened = tree.open();
    if (!opened.ok())
        return opened;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(in, &entry);
        if (status == ARCHIVE_EOF)
            return {};
        // ARCHIVE_RETRY (a damaged header was skipped) is a failure too: the archive is not what
        // was signed to be installed as it stands.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return DesktopError{"The update archive cannot be read: " + archive_text(in)};
        auto inside = checked_entry(entry);
        if (!inside.ok())
            return inside.error();
        if (!inside.value())
            continue;
        auto added = tree.add(in, entry, *inside.value());
        if (!added.ok())
            return added;
    }
}

// Every link, followed on disk, must end inside the staging root.
DesktopResult<void> check_links(const fs::path& root) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink(error))
            continue;
        std::error_code resolve_error;
        fs::path resolved = fs::weakly_canonical(it->path(), resolve_error);
        if (resolve_error || !is_within(resolved, root)) {
            return DesktopError{"The update archive entry " +
                                in_quotes(it->path().lexically_relative(root).string()) +
                                " links outside the installation directory."};
        }
    }
    if (error)
        return DesktopError{"The unpacked update cannot be read: " + error.message()};
    return {};
}

// Moves the staged tree into place. Each file replaces its installed counterpart with one rename;
// the replaced file is kept as a hard link in `backups` until everything has moved, so that a
// failure part-way can put the old files back.
class Replacement {
  public:
    Replacement(fs::path staged, fs::path install_dir, fs::path backups)
        : staged_(std::move(staged)),
          install_dir_(std::move(install_dir)),
          backups_(std::move(backups)) {}

    DesktopResult<void> run() {
        std::vector<fs::directory_entry> entries;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(staged_, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            entries.push_back(*it);
        }
        if (error)
            return DesktopError{"The unpacked update cannot be read: " + error.message()};
        // In name order, which keeps every directory before what it holds and makes the order of
        // the replacements the same on every machine.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.path().native() < b.path().native();
        });
        for (const fs::directory_entry& entry : entries) {
            auto moved = place(entry);
            if (!moved.ok()) {
                undo();
                return moved.error();
            }
        }
        return {};
    }

  private:
    struct Replaced {
        fs::path target;
        std::optional<fs::path> backup;
    };

    DesktopResult<void> place(const fs::directory_entry& entry) {
        const fs::path relative = entry.path().lexically_relative(staged_);
        const fs::path target = install_dir_ / relative;
        std::error_code error;
        const fs::file_status staged_status = entry.symlink_status(error);
        const fs::file_status target_status = fs::symlink_status(target, error);
        // Nothing is ever placed through a link of the installed tree: an installed link where
        // the update has a directory could lead anywhere, so it stops the installation. (A file
        // replaces an installed link itself, since rename never follows its target.)
        if (fs::is_directory(staged_status) && fs::is_symlink(target_status))
            return failure(relative, "an installed link of that name is in the way");
        if (fs::is_directory(staged_status)) {
            if (!fs::exists(target_status)) {
                if (!fs::create_directory(target, error))
                    return failure(relative, error.message());
                created_.push_back(target);
            } else if (!fs::is_directory(target_status)) {
                return failure(relative, "a file of that name is installed");
            }
            return {};
        }
        if (fs::is_directory(target_status))
            return failure(relative, "a directory of that name is installed");
        std::optional<fs::path> backup;
        if (fs::exists(target_status)) {
            backup = backups_ / std::to_string(replaced_.size());
            if (::link(target.c_str(), backup->c_str()) != 0)
                return failure(relative, errno_text(errno));
        }
        if (::rename(entry.path().c_str(), target.c_str()) != 0)
            return failure(relative, errno_text(errno));
        replaced_.push_back({target, backup});
        return {};
    }

    static DesktopError failure(const fs::path& relative, const std::string& why) {
        return DesktopError{"The update could not replace " + in_quotes(relative.string()) + ": " +
                            why + ". The installed files were left as they were."};
    }

    void undo() {
        for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
            std::error_code ignored;
            if (it->backup)
                fs::rename(*it->backup, it->target, ignored);
            else
                fs::remove(it->target, ignored);
        }
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            std::error_code ignored;
            fs::remove(*it, ignored);  // only while empty
        }
    }

    fs::path staged_;
    fs::path install_dir_;
    fs::path backups_;
    std::vector<Replaced> replaced_;
    std::vector<fs::path> created_;
};

// The staging directory inside the installation directory, removed when this ends.
class Staging {
  public:
    static DesktopResult<std::unique_ptr<Staging>> create(const fs::path& install_dir) {
        std::string pattern = (install_dir / ".quorvane-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return DesktopError{"The update cannot be staged in " + install_dir.string() + ": " +
                                errno_text(errno) + "."};
        auto staging = std::unique_ptr<Staging>(new Staging(pattern));
        std::error_code error;
        fs::create_directory(staging->files(), error);
        if (!error)
            fs::create_directory(staging->backups(), error);
        if (error)
            return DesktopError{"The update cannot be staged: " + error.message() + "."};
        return staging;
    }
    ~Staging() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    fs::path files() const { return root_ / "files"; }
    fs::path backups() const { return root_ / "backup"; }

  private:
    explicit Staging(fs::path root) : root_(std::move(root)) {}
    fs::path root_;
};

// Opens a reader of every format and filter an update may use; the caller gives it its input.
Reader archive_reader() {
    Reader in(archive_read_new());
    if (in) {
        archive_read_support_format_tar(in.get());
        archive_read_support_filter_gzip(in.get());
        archive_read_support_filter_xz(in.get());
        archive_read_support_filter_zstd(in.get());
    }
    return in;
}

// Stages the archive that `in` was opened on, checks the staged tree, then swaps it in.
DesktopResult<void> install_from(struct archive* in, const fs::path& install_dir,
                                 const ArchiveInstallOptions& options) {
    std::error_code error;
    const fs::path dir = fs::canonical(install_dir, error);
    if (error || !fs::is_directory(dir, error))
        return DesktopError{"The installation directory " + install_dir.string() +
                            " cannot be found."};
    auto staging = Staging::create(dir);
    if (!staging.ok())
        return staging.error();
    const fs::path files = staging.value()->files();
    StagedTree tree(files, options.write, options.max_unpacked_bytes);
    auto unpacked = unpack(in, tree);
    if (!unpacked.ok())
        return unpacked.error();
    auto links = check_links(files);
    if (!links.ok())
        return links.error();
    if (tree.file_count() == 0)
        return DesktopError{"The update archive holds no files."};
    auto verified = tree.verify();
    if (!verified.ok())
        return verified.error();
    return Replacement(files, dir, staging.value()->backups()).run();
}

DesktopError cannot_replace(const fs::path& dir, const fs::path& where, int error) {
    return DesktopError{"This user cannot replace the installed files of Quorvane in " +
                        dir.string() + " (" + where.string() + ": " + errno_text(error) +
                        "). The update must come from whoever installed Quorvane."};
}

}  // namespace

DesktopResult<void> install_update_archive(std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& install_dir,
                                           const ArchiveInstallOptions& options) {
    Reader in = archive_reader();
    if (!in)
        return DesktopError{"The archive library could not start."};
    if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK)
        return DesktopError{"The update archive cannot be read: " + archive_text(in.get())};
    return install_from(in.get(), install_dir, options);
}

DesktopResult<void> install_update_archive(int archive_fd, const std::filesystem::path& install_dir,
                                           const ArchiveInstallOptions& options) {
    Reader in = archive_reader();
    if (!in)
        return DesktopError{"The archive library could not start."};
    if (::lseek(archive_fd, 0, SEEK_SET) != 0)
        return DesktopError{"The update archive cannot be read: " + errno_text(errno) + "."};
    if (archive_read_open_fd(in.get(), archive_fd, 64 * 1024) != ARCHIVE_OK)
        return DesktopError{"The update archive cannot be read: " + archive_text(in.get())};
    return install_from(in.get(), install_dir, options);
}

DesktopResult<void> check_install_replaceable(const std::filesystem::path& install_dir) {
    std::error_code error;
    const fs::path dir = fs::canonical(install_dir, error);
    if (error)
        return DesktopError{"The installation directory " + install_dir.string() +
                            " cannot be found."};
    // A file is replaced by a rename in its directory: every directory must take new entries.
    // Access is asked as the kernel will judge it, read-only file systems included.
    const auto writable = [](const fs::path& path) {
        return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    };
    if (!writable(dir))
        return cannot_replace(dir, dir, errno);
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code status_error;
        if (fs::is_directory(it->symlink_status(status_error)) && !writable(it->path()))
            return cannot_replace(dir, it->path(), errno);
    }
    if (error)
        return cannot_replace(dir, dir, error.value());
    return {};
}

}  // namespace quorvane::desktop

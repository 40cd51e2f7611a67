#include "desktop/updater_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;

struct ReaderDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;
using Writer = std::unique_ptr<struct archive, WriterDeleter>;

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

// Copies one entry's data, which may not reach past `declared` bytes (what the header announced
// and the size budget allowed).
DesktopResult<void> copy_data(struct archive* in, struct archive* out, std::uint64_t declared,
                              std::uint64_t limit) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(in, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            return {};
        if (status < ARCHIVE_WARN)
            return DesktopError{"The update archive cannot be read: " + archive_text(in)};
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > declared)
            return too_large(limit);
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return DesktopError{"The update cannot be unpacked: " + archive_text(out)};
    }
}

// Checks one entry and points it into the staging root. Answers false for the root entry itself.
DesktopResult<bool> stage_entry(struct archive_entry* entry, const fs::path& root) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto inside = path_inside(name);
    if (!inside)
        return DesktopError{"The update archive entry " + in_quotes(name) +
                            " points outside the installation directory."};
    if (inside->empty())
        return false;
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink) {
        auto link_inside = path_inside(hardlink);
        if (!link_inside || link_inside->empty())
            return DesktopError{"The update archive entry " + in_quotes(name) +
                                " links outside the installation directory."};
        archive_entry_set_hardlink(entry, (root / *link_inside).c_str());
    } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !link_text_stays_inside(*inside, target))
            return DesktopError{"The update archive entry " + in_quotes(name) +
                                " links outside the installation directory."};
    } else if (type == AE_IFDIR) {
        archive_entry_set_perm(entry, 0755);
    } else if (type == AE_IFREG) {
        // No set-id bits and nothing writable by others, whatever the archive says.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    } else {
        return DesktopError{"The update archive entry " + in_quotes(name) +
                            " is neither a file, a directory nor a link."};
    }
    archive_entry_set_pathname(entry, (root / *inside).c_str());
    return true;
}

// Unpacks the whole archive below `root`, at most `limit` bytes of file data in all; answers how
// many files it held.
DesktopResult<std::size_t> unpack(std::span<const std::uint8_t> bytes, const fs::path& root,
                                  std::uint64_t limit) {
    Reader in(archive_read_new());
    Writer out(archive_write_disk_new());
    if (!in || !out)
        return DesktopError{"The archive library could not start."};
    archive_read_support_format_tar(in.get());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_filter_xz(in.get());
    archive_read_support_filter_zstd(in.get());
    // Never through a link that an earlier entry made; ".." is refused above already.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return DesktopError{"The update archive cannot be read: " + archive_text(in.get())};

    std::size_t files = 0;
    std::uint64_t budget = limit;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // ARCHIVE_RETRY (a damaged header was skipped) is a failure too: the archive is not what
        // was signed to be installed as it stands.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return DesktopError{"The update archive cannot be read: " + archive_text(in.get())};
        auto staged = stage_entry(entry, root);
        if (!staged.ok())
            return staged.error();
        if (!staged.value())
            continue;
        // Refused on the header's word, before a byte of it is written.
        const la_int64_t size = archive_entry_size(entry);
        if (size > 0 && static_cast<std::uint64_t>(size) > budget)
            return too_large(limit);
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return DesktopError{"The update cannot be unpacked: " + archive_text(out.get())};
        if (size > 0) {
            budget -= static_cast<std::uint64_t>(size);
            auto copied = copy_data(in.get(), out.get(), static_cast<std::uint64_t>(size), limit);
            if (!copied.ok())
                return copied.error();
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return DesktopError{"The update cannot be unpacked: " + archive_text(out.get())};
        if (archive_entry_filetype(entry) == AE_IFREG)
            ++files;
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return DesktopError{"The update cannot be unpacked: " + archive_text(out.get())};
    return files;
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

}  // namespace

DesktopResult<void> install_update_archive(std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& install_dir,
                                           std::uint64_t max_unpacked_bytes) {
    std::error_code error;
    const fs::path dir = fs::canonical(install_dir, error);
    if (error || !fs::is_directory(dir, error))
        return DesktopError{"The installation directory " + install_dir.string() +
                            " cannot be found."};
    auto staging = Staging::create(dir);
    if (!staging.ok())
        return staging.error();
    const fs::path files = staging.value()->files();
    auto unpacked = unpack(archive, files, max_unpacked_bytes);
    if (!unpacked.ok())
        return unpacked.error();
    auto links = check_links(files);
    if (!links.ok())
        return links.error();
    if (unpacked.value() == 0)
        return DesktopError{"The update archive holds no files."};
    return Replacement(files, dir, staging.value()->backups()).run();
}

}  // namespace quorvane::desktop

#include "desktop/updater_replacement.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "desktop/updater_archive.hpp"
#include "desktop/updater_fd.hpp"

namespace quorvane::desktop {
namespace update_detail {

namespace fs = std::filesystem;

DesktopResult<std::unique_ptr<Staging>> Staging::create(const fs::path& install_dir) {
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

Staging::~Staging() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

DesktopResult<void> Replacement::run() {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(staged_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        entries.push_back(*it);
    }
    if (error)
        return DesktopError{"The unpacked update cannot be read: " + error.message()};
    // In name order, which keeps every directory before what it holds and makes the order of the
    // replacements the same on every machine.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().native() < b.path().native(); });
    for (const fs::directory_entry& entry : entries) {
        auto moved = place(entry);
        if (!moved.ok()) {
            undo();
            return moved.error();
        }
    }
    return {};
}

DesktopResult<void> Replacement::place(const fs::directory_entry& entry) {
    const fs::path relative = entry.path().lexically_relative(staged_);
    const fs::path target = install_dir_ / relative;
    std::error_code error;
    const fs::file_status staged_status = entry.symlink_status(error);
    const fs::file_status target_status = fs::symlink_status(target, error);
    // Nothing is ever placed through a link of the installed tree: an installed link where the
    // update has a directory could lead anywhere, so it stops the installation. (A file replaces
    // an installed link itself, since rename never follows its target.)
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

DesktopError Replacement::failure(const fs::path& relative, const std::string& why) {
    return DesktopError{"The update could not replace " +
                        in_quotes(short_prefix(relative.string())) + ": " + why +
                        ". The installed files were left as they were."};
}

void Replacement::undo() {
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

namespace {

DesktopError cannot_replace(const fs::path& dir, const fs::path& where, int error) {
    return DesktopError{"This user cannot replace the installed files of Quorvane in " +
                        dir.string() + " (" + where.string() + ": " + errno_text(error) +
                        "). The update must come from whoever installed Quorvane."};
}

}  // namespace
}  // namespace update_detail

DesktopResult<void> check_install_replaceable(const std::filesystem::path& install_dir) {
    namespace fs = std::filesystem;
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
        return update_detail::cannot_replace(dir, dir, errno);
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code status_error;
        if (fs::is_directory(it->symlink_status(status_error)) && !writable(it->path()))
            return update_detail::cannot_replace(dir, it->path(), errno);
    }
    if (error)
        return update_detail::cannot_replace(dir, dir, error.value());
    return {};
}

}  // namespace quorvane::desktop

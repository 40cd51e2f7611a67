/*
 * Turns environment variables, /proc and GLib's user directories into the paths the application
 * uses, and creates the directories that must be private. The lookups try their sources in a fixed
 * order, and only an absolute path from the environment counts. The instance directory builds on
 * the data directory when there is no runtime directory, making that one private first. Failures
 * come back as error values, with the system's reason where a creating call failed.
 */
#include "desktop/paths.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quorvane::desktop {
namespace fs = std::filesystem;
namespace {

// An unset, empty or relative value gives nullopt alike, so a caller simply goes on to its next
// source.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

}  // namespace

DesktopResult<fs::path> app_local_data_dir(std::string_view identifier) {
    if (auto data = absolute_env("XDG_DATA_HOME"))
        return *data / identifier;
    if (auto home = absolute_env("HOME"))
        return *home / ".local" / "share" / identifier;
    return DesktopError{"Neither XDG_DATA_HOME nor HOME names a directory."};
}

fs::path temp_dir() {
    if (auto tmp = absolute_env("TMPDIR"))
        return *tmp;
    return "/tmp";
}

DesktopResult<fs::path> current_exe() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return DesktopError{"The running executable cannot be found: " + error.message()};
    // Once an installed update has replaced the file, the link names the old one as deleted; the
    // restart must start the new file at the same path.
    constexpr std::string_view deleted = " (deleted)";
    // "/opt/app/run (deleted)" becomes "/opt/app/run"; a path without the suffix is returned as
    // read.
    if (std::string text = path.string(); text.ends_with(deleted))
        return fs::path(text.substr(0, text.size() - deleted.size()));
    return path;
}

DesktopResult<fs::path> make_private_dir(const fs::path& dir) {
    fs::path partial;
    // For /home/u/data this tries /, /home, /home/u and /home/u/data in turn. EEXIST is the normal
    // case for the upper levels, whose modes stay as they are.
    for (const fs::path& part : dir) {
        partial /= part;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return DesktopError{"Cannot create " + partial.string() + ": " + std::strerror(errno)};
    }
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0)
        return DesktopError{"Cannot read " + dir.string() + ": " + std::strerror(errno)};
    // EEXIST also comes back for a plain file, so the type has to be checked here.
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return DesktopError{dir.string() + " is not a directory of this user."};
    // 0755 & 077 is 055, so the mode is reset; 0700 gives 0 and chmod is skipped.
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return DesktopError{"Cannot make " + dir.string() + " private: " + std::strerror(errno)};
    return dir;
}

DesktopResult<fs::path> instance_runtime_dir(std::string_view identifier) {
    fs::path dir;
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
        dir = *runtime / identifier;
    } else {
        // Not a fixed name in a shared directory such as /tmp, which another user could take
        // first: the application's own data directory belongs to this user alone.
        auto data = app_local_data_dir(identifier);
        if (!data.ok())
            return data.error();
        auto made = make_private_dir(data.value());
        if (!made.ok())
            return made.error();
        dir = data.value() / "instance";
    }
    // Creates one level only: the parent must exist by now.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return DesktopError{"Cannot create " + dir.string() + ": " + std::strerror(errno)};
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in this place is refused. A mode that is
    // too open is refused too, not corrected as in make_private_dir.
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        return DesktopError{dir.string() + " is not a private directory of this user."};
    }
    return dir;
}

DesktopResult<fs::path> download_dir() {
    // GLib owns the string, so it is copied into the path and not freed; it is null when no such
    // directory is configured.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
        return fs::path(dir);
    }
    if (auto home = absolute_env("HOME"))
        return *home / "Downloads";
    return DesktopError{"There is no download directory."};
}

}  // namespace quorvane::desktop

#include "desktop/download_target.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

// Enough for any directory a person keeps; a bound, so that a file system that calls every name
// taken cannot keep the move going for ever.
constexpr std::size_t kMaxChoices = 10'000;

std::string saved_name(std::string_view suggested) {
    std::string name = fs::path(suggested).filename().string();
    if (name.empty() || name == "." || name == "..")
        name = "download";
    return name;
}

// Moves `from` to `to` unless `to` exists (as anything, a link included): 0, or the errno.
int move_without_replacing(const fs::path& from, const fs::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system that cannot rename without replacing (a network one): a hard link never
    // replaces either, and never follows a link at the new name.
    if (link(from.c_str(), to.c_str()) != 0)
        return errno;
    unlink(from.c_str());
    return 0;
}

}  // namespace

fs::path download_target(const fs::path& dir, std::string_view suggested, std::size_t n) {
    const std::string name = saved_name(suggested);
    if (n == 0)
        return dir / name;
    const fs::path as_named(name);
    return dir / (as_named.stem().string() + " (" + std::to_string(n) + ")" +
                  as_named.extension().string());
}

DesktopResult<StagedDownload> stage_download(const fs::path& download_dir,
                                             std::string_view suggested) {
    std::string pattern = (download_dir / ".quorvane-download-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return DesktopError{"Cannot write to " + download_dir.string() + ": " +
                            std::strerror(errno)};
    }
    StagedDownload staged;
    staged.dir = pattern;
    staged.file = staged.dir / saved_name(suggested);
    return staged;
}

DesktopResult<fs::path> place_download(const StagedDownload& staged, const fs::path& download_dir,
                                       std::string_view suggested) {
    int failure = EEXIST;
    for (std::size_t n = 0; n < kMaxChoices && failure == EEXIST; ++n) {
        const fs::path target = download_target(download_dir, suggested, n);
        failure = move_without_replacing(staged.file, target);
        if (failure == 0) {
            rmdir(staged.dir.c_str());
            return target;
        }
    }
    discard_download(staged);
    return DesktopError{"Cannot save the download in " + download_dir.string() + ": " +
                        std::strerror(failure)};
}

void discard_download(const StagedDownload& staged) {
    std::error_code ignored;
    fs::remove_all(staged.dir, ignored);
}

}  // namespace quorvane::desktop

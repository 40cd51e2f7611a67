#include "desktop/updater_archive_entry.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/text.hpp"

namespace quorvane::desktop::update_detail {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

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

DesktopResult<std::optional<fs::path>> checked_entry(struct archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto inside = path_inside(name);
    if (!inside)
        return DesktopError{"The update archive entry " + in_quotes(short_prefix(name)) +
                            " points outside the installation directory."};
    if (inside->empty())
        return std::optional<fs::path>();
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink) {
        auto link_inside = path_inside(hardlink);
        if (!link_inside || link_inside->empty())
            return DesktopError{"The update archive entry " + in_quotes(short_prefix(name)) +
                                " links outside the installation directory."};
        // Data of its own would be written into the file it links to.
        if (archive_entry_size(entry) > 0)
            return DesktopError{"The update archive entry " + in_quotes(short_prefix(name)) +
                                " is a hard link that carries data."};
    } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !link_text_stays_inside(*inside, target))
            return DesktopError{"The update archive entry " + in_quotes(short_prefix(name)) +
                                " links outside the installation directory."};
    } else if (type != AE_IFDIR && type != AE_IFREG) {
        return DesktopError{"The update archive entry " + in_quotes(short_prefix(name)) +
                            " is neither a file, a directory nor a link."};
    }
    return std::optional<fs::path>(std::move(*inside));
}

DesktopResult<void> check_links(const fs::path& root) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink(error))
            continue;
        std::error_code resolve_error;
        fs::path resolved = fs::weakly_canonical(it->path(), resolve_error);
        if (resolve_error || !is_within(resolved, root)) {
            return DesktopError{
                "The update archive entry " +
                in_quotes(short_prefix(it->path().lexically_relative(root).string())) +
                " links outside the installation directory."};
        }
    }
    if (error)
        return DesktopError{"The unpacked update cannot be read: " + error.message()};
    return {};
}

}  // namespace quorvane::desktop::update_detail

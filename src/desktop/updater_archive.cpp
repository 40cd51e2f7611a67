// The installer's outline: read the archive into a staged tree, check the tree, then swap it in.
#include "desktop/updater_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "desktop/updater_archive_entry.hpp"
#include "desktop/updater_fd.hpp"
#include "desktop/updater_replacement.hpp"
#include "desktop/updater_staged_tree.hpp"

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;
using update_detail::archive_text;
using update_detail::errno_text;
using update_detail::StagedTree;

struct ReaderDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;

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
        auto inside = update_detail::checked_entry(entry);
        if (!inside.ok())
            return inside.error();
        if (!inside.value())
            continue;
        auto added = tree.add(in, entry, *inside.value());
        if (!added.ok())
            return added;
    }
}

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
    auto staging = update_detail::Staging::create(dir);
    if (!staging.ok())
        return staging.error();
    const fs::path files = staging.value()->files();
    StagedTree tree(files, options.write, options.max_unpacked_bytes);
    auto unpacked = unpack(in, tree);
    if (!unpacked.ok())
        return unpacked.error();
    auto links = update_detail::check_links(files);
    if (!links.ok())
        return links.error();
    if (tree.file_count() == 0)
        return DesktopError{"The update archive holds no files."};
    auto verified = tree.verify();
    if (!verified.ok())
        return verified.error();
    return update_detail::Replacement(files, dir, staging.value()->backups()).run();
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

}  // namespace quorvane::desktop

// The update installer on a temporary installation beside a folder that stands for everything
// outside it, with an installed link leading there. Whatever the archive holds, nothing may appear
// outside the installation.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "desktop/updater_archive.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& box() {
    static const fs::path path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvane-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(box(), ignored);
        });
        return fs::path(pattern);
    }();
    return path;
}

std::size_t entries_below(const fs::path& dir) {
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path install = box() / "app";
    const fs::path outside = box() / "outside";
    fs::remove_all(install);
    fs::remove_all(outside);
    fs::create_directories(install / "share");
    fs::create_directories(outside);
    std::ofstream(install / "quorvane") << "installed";
    fs::create_directory_symlink("../outside", install / "lib");

    quorvane::desktop::ArchiveInstallOptions options;
    options.max_unpacked_bytes = 1 << 20;
    (void)quorvane::desktop::install_update_archive(std::span(data, size), install, options);

    std::size_t around = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(box())) {
        ++around;
    }
    if (entries_below(outside) != 0 || around != 2) {
        __builtin_trap();  // something was written outside the installation
    }
    return 0;
}

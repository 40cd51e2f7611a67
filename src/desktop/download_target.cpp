#include "desktop/download_target.hpp"

#include <string>

namespace quorvane::desktop {

namespace fs = std::filesystem;

fs::path download_target(const fs::path& dir, std::string_view suggested) {
    std::string name = fs::path(suggested).filename().string();
    if (name.empty() || name == "." || name == "..")
        name = "download";
    const fs::path as_named(name);
    const std::string stem = as_named.stem().string();
    const std::string extension = as_named.extension().string();
    std::error_code ignored;
    fs::path target = dir / name;
    for (int n = 1; fs::exists(target, ignored); ++n)
        target = dir / (stem + " (" + std::to_string(n) + ")" + extension);
    return target;
}

}  // namespace quorvane::desktop

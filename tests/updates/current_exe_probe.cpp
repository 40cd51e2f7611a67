// Replaces its own executable file the way an installed update does (a new file renamed over the
// path), then prints the path the desktop layer would restart.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/paths.hpp"

int main() {
    auto before = quorvane::desktop::current_exe();
    if (!before.ok())
        return 2;
    const std::filesystem::path self = before.value();
    const std::filesystem::path fresh = self.string() + ".new";
    std::ofstream(fresh) << "the new version\n";
    std::error_code error;
    std::filesystem::rename(fresh, self, error);
    if (error)
        return 3;
    auto after = quorvane::desktop::current_exe();
    if (!after.ok())
        return 4;
    std::printf("%s\n", after.value().c_str());
    return 0;
}

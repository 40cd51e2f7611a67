#include "desktop/gpu_device.hpp"

#include <string>

namespace quorvane::desktop {

bool gpu_device_present(const std::filesystem::path& dev) {
    std::error_code error;
    if (std::filesystem::exists(dev / "nvidiactl", error))
        return true;
    for (const auto& entry : std::filesystem::directory_iterator(dev / "dri", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD"))
            return true;
    }
    return false;
}

}  // namespace quorvane::desktop

#include "desktop/gpu_device.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;

struct DeviceCase {
    const char* what;
    std::vector<std::string> nodes;  // paths under the fake /dev; a trailing "/" makes a directory
    bool present;
};

class GpuDeviceTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(GpuDeviceTest, FindsGpuNodesOnly) {
    const test::TempDir root;
    const fs::path& dev = root.path();
    for (const auto& node : GetParam().nodes) {
        fs::create_directories((dev / node).parent_path());
        if (node.ends_with("/"))
            fs::create_directories(dev / node);
        else
            std::ofstream(dev / node) << "";
    }
    EXPECT_EQ(gpu_device_present(dev), GetParam().present) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, GpuDeviceTest,
    ::testing::Values(DeviceCase{"no dri directory", {"null"}, false},
                      DeviceCase{"an empty dri directory", {"dri/"}, false},
                      DeviceCase{"only the by-path links", {"dri/by-path/"}, false},
                      DeviceCase{"a render node", {"dri/renderD128"}, true},
                      DeviceCase{"a display card only", {"dri/card0"}, true},
                      DeviceCase{"the NVIDIA control node", {"nvidiactl"}, true}));

}  // namespace
}  // namespace quorvane::desktop

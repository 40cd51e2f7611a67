// Whether this machine has a GPU the display's OpenGL could use.
#pragma once

#include <filesystem>

namespace quorvane::desktop {

// True when `dev` holds a GPU device node: a DRM node under dri/ ("card…" or "renderD…") or the
// proprietary NVIDIA control node. Without one, OpenGL can only be a software rasterizer, so the
// window need not create a GL context to find out.
bool gpu_device_present(const std::filesystem::path& dev = "/dev");

}  // namespace quorvane::desktop

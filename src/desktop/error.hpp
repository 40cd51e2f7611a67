// The desktop layer's failures are plain texts: they reach the page or the shell as one sentence.
#pragma once

#include <string>

#include "base/result.hpp"

namespace quorvane::desktop {

struct DesktopError {
    std::string message;
};

template <class T>
using DesktopResult = Result<T, DesktopError>;

}  // namespace quorvane::desktop

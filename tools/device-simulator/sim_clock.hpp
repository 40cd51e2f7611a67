// The simulator's clock: wall-clock milliseconds plus the offset a test may write, so that a
// running simulation can be moved forward without waiting.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quorvane::simulator {

// Milliseconds since the Unix epoch, plus the whole number in `offset_file` when it exists.
std::int64_t now_ms(const std::filesystem::path& offset_file);

}  // namespace quorvane::simulator

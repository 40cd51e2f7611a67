#include "sim_clock.hpp"

#include <chrono>
#include <fstream>

namespace quorvane::simulator {

std::int64_t now_ms(const std::filesystem::path& offset_file) {
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::int64_t offset = 0;
    std::ifstream in(offset_file);
    if (in) {
        in >> offset;
        if (!in) {
            offset = 0;
        }
    }
    return wall + offset;
}

}  // namespace quorvane::simulator

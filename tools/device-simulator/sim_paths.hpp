// Where the simulator keeps its phones, its scenario and its request log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::simulator {

struct SimPaths {
    std::filesystem::path state_dir;
    std::filesystem::path scenario;  // may not exist: then the default scenario applies
    bool scenario_required = false;  // named explicitly, so a missing file is an error
    std::filesystem::path state_file;
    std::filesystem::path lock_file;
    std::filesystem::path request_log;
    std::filesystem::path clock_offset;
};

// Resolves the paths from QUORVANE_SIM_DIR and QUORVANE_SIM_SCENARIO and makes sure the state
// directory exists and belongs to this user. On failure returns nothing and sets `error`.
std::optional<SimPaths> resolve_paths(std::string& error);

}  // namespace quorvane::simulator

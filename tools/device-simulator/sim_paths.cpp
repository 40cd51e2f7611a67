#include "sim_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvane::simulator {
namespace {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::filesystem::path default_state_dir() {
    const std::string runtime = environment_value("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        return std::filesystem::path(runtime) / "quorvane-device-simulator";
    }
    return "/tmp/quorvane-device-simulator-" + std::to_string(::getuid());
}

// Creates the directory when missing. The default one may sit in a shared /tmp, so it must be a
// real directory owned by this user, not something another user planted there.
bool ensure_state_dir(const std::filesystem::path& dir, bool is_default, std::string& error) {
    std::error_code code;
    std::filesystem::create_directories(dir.parent_path(), code);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the state directory " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    const int inspected = is_default ? ::lstat(dir.c_str(), &info) : ::stat(dir.c_str(), &info);
    if (inspected != 0) {
        error = "cannot inspect the state directory " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = "the state directory " + dir.string() + " is not a directory";
        return false;
    }
    if (is_default && info.st_uid != ::getuid()) {
        error = "the state directory " + dir.string() + " belongs to another user";
        return false;
    }
    return true;
}

}  // namespace

std::optional<SimPaths> resolve_paths(std::string& error) {
    SimPaths paths;
    const std::string dir = environment_value("QUORVANE_SIM_DIR");
    paths.state_dir = dir.empty() ? default_state_dir() : std::filesystem::path(dir);
    if (!ensure_state_dir(paths.state_dir, dir.empty(), error)) {
        return std::nullopt;
    }
    const std::string scenario = environment_value("QUORVANE_SIM_SCENARIO");
    paths.scenario_required = !scenario.empty();
    paths.scenario =
        scenario.empty() ? paths.state_dir / "scenario.json" : std::filesystem::path(scenario);
    paths.state_file = paths.state_dir / "state.json";
    paths.lock_file = paths.state_dir / "state.lock";
    paths.request_log = paths.state_dir / "requests.log";
    paths.clock_offset = paths.state_dir / "clock-offset-ms";
    return paths;
}

}  // namespace quorvane::simulator

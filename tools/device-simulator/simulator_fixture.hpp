// Test helper for the simulated device worker: a temporary state directory with a scenario, the
// path of the simulator executable, and readers for the request log and the state file.
//
// Link the CMake target `quorvane_device_simulator_fixture`: it builds the simulator and compiles
// in its path. See README.md beside this file for the scenario format.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "temp_dir.hpp"

// Defined in the fixture's generated source.
const char* quorvane_built_simulator_path();

namespace quorvane::simulator {

// Path of the built simulator executable.
inline std::filesystem::path executable_path() { return quorvane_built_simulator_path(); }

// One process as /proc/<pid>/stat describes it.
struct ProcessStat {
    pid_t pid = 0;
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

inline std::optional<ProcessStat> read_process_stat(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!stat || !std::getline(stat, content)) {
        return std::nullopt;
    }
    // The state letter follows the command name, which is in parentheses and may contain blanks.
    const auto close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) {
        return std::nullopt;
    }
    std::istringstream rest(content.substr(close + 2));
    ProcessStat found;
    found.pid = pid;
    rest >> found.state >> found.parent >> found.group;
    return found;
}

// True while the process exists and is not a zombie; a reaped or zombie process counts as gone,
// because a killed grandchild may linger as a zombie until its new parent reaps it.
inline bool process_alive(pid_t pid) {
    const auto stat = read_process_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// Every process on the system that is neither a zombie nor dead.
inline std::vector<ProcessStat> living_processes() {
    std::vector<ProcessStat> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto stat = read_process_stat(static_cast<pid_t>(std::stoi(name)));
        if (stat && stat->state != 'Z' && stat->state != 'X') {
            found.push_back(*stat);
        }
    }
    return found;
}

// A fresh state directory for one test, removed with everything in it when the object goes away.
class SimulatorDir {
  public:
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path scenario_path() const { return dir_.path() / "scenario.json"; }
    std::filesystem::path log_path() const { return dir_.path() / "requests.log"; }
    std::filesystem::path state_path() const { return dir_.path() / "state.json"; }

    // Writes scenario.json atomically; the simulator reads it again for every request.
    void write_scenario(const nlohmann::json& scenario) const {
        write_atomically(scenario_path(), scenario.dump(2));
    }

    // The variables a worker needs to use this directory, for a child environment.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"QUORVANE_SIM_DIR", dir_.path().string()}};
    }

    // Sets QUORVANE_SIM_DIR in this process, so that every worker started afterwards inherits it.
    // Call it before any thread that may start a worker is running: setenv is not thread-safe.
    void export_environment() const {
        ::setenv("QUORVANE_SIM_DIR", dir_.path().c_str(), 1);
        ::unsetenv("QUORVANE_SIM_SCENARIO");
    }

    // Moves the simulator's clock forward, so that a running simulation advances without waiting.
    void advance_clock(std::chrono::milliseconds by) {
        clock_offset_ += by;
        write_atomically(dir_.path() / "clock-offset-ms", std::to_string(clock_offset_.count()));
    }

    // Every entry of the request log, oldest first.
    std::vector<nlohmann::json> log() const {
        std::vector<nlohmann::json> entries;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                entries.push_back(nlohmann::json::parse(line));
            }
        }
        return entries;
    }

    // The log entries of one kind ("start", "request", "signal", "eof", "grandchild", "exit", ...).
    std::vector<nlohmann::json> log_events(const std::string& event) const {
        std::vector<nlohmann::json> found;
        for (auto& entry : log()) {
            if (entry.value("event", "") == event) {
                found.push_back(std::move(entry));
            }
        }
        return found;
    }

    std::vector<nlohmann::json> requests() const { return log_events("request"); }

    // The request lines exactly as the simulator read them, without their line feeds.
    std::vector<std::string> raw_requests() const {
        std::vector<std::string> raw;
        for (const auto& entry : requests()) {
            raw.push_back(entry.at("raw").get<std::string>());
        }
        return raw;
    }

    // The methods of the logged requests, in order (null for unreadable lines becomes "").
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& entry : requests()) {
            names.push_back(entry.at("method").is_string() ? entry.at("method").get<std::string>()
                                                           : std::string());
        }
        return names;
    }

    // Process ids of the grandchildren that workers spawned.
    std::vector<pid_t> grandchild_pids() const {
        std::vector<pid_t> pids;
        for (const auto& entry : log_events("grandchild")) {
            pids.push_back(entry.at("child_pid").get<pid_t>());
        }
        return pids;
    }

    // Process ids of the workers that started, in order.
    std::vector<pid_t> worker_pids() const {
        std::vector<pid_t> pids;
        for (const auto& entry : log_events("start")) {
            pids.push_back(entry.at("pid").get<pid_t>());
        }
        return pids;
    }

    // The simulator's state file (null when no worker has written it yet).
    nlohmann::json state() const {
        std::ifstream in(state_path());
        if (!in) {
            return nullptr;
        }
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }

  private:
    static void write_atomically(const std::filesystem::path& target, const std::string& text) {
        const auto temporary = target.string() + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out) {
                throw std::runtime_error("cannot write " + temporary);
            }
        }
        std::filesystem::rename(temporary, target);
    }

    test::TempDir dir_;
    std::chrono::milliseconds clock_offset_{0};
};

}  // namespace quorvane::simulator

// One-shot child commands: started like the worker, given no input, run to their end within a
// time limit, their output kept within bounds. The bridge uses it for the worker executable's
// version check.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge_error.hpp"

namespace quorvane {

struct CommandInvocation {
    std::filesystem::path program;
    std::vector<std::string> args;  // each passed as one argument, no shell
    std::chrono::milliseconds timeout{0};
};

struct ProcessOutput {
    std::string stdout_text;  // the newest 262,144 bytes written, invalid UTF-8 as U+FFFD
    std::string stderr_text;
    bool success = false;  // exited normally with status 0
    bool operator==(const ProcessOutput&) const = default;
};

class CommandExecutor {
  public:
    virtual ~CommandExecutor() = default;
    // Runs the command to its end. A non-zero exit status is no error (`success` false); errors
    // come from starting, from the time limit and from waiting. Safe to call from any number of
    // threads at once; blocks the calling thread for the run.
    virtual Result<ProcessOutput> run_command(const CommandInvocation& invocation) = 0;
};

// Bounds and waits of a run; the defaults are the product's, tests scale them down.
struct RunnerSettings {
    std::size_t capture_limit = 262'144;              // per stream, the newest kept
    std::chrono::milliseconds drain_wait{1'000};      // per stream, after the exit
    std::chrono::milliseconds terminate_wait{3'000};  // after SIGTERM to the group
    std::chrono::milliseconds kill_wait{2'000};       // after SIGKILL
    std::chrono::milliseconds terminate_pause{10};    // at the end of a termination
};

class ProcessRunner final : public CommandExecutor {
  public:
    explicit ProcessRunner(RunnerSettings settings = {}) : settings_(settings) {}
    Result<ProcessOutput> run_command(const CommandInvocation& invocation) override;

  private:
    RunnerSettings settings_;
};

}  // namespace quorvane

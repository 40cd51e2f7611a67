// Drives one simulator process over pipes, as the backend would, for the simulator's own tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "simulator_fixture.hpp"

extern char** environ;

namespace quorvane::simulator::testing {

// Generous: only a broken simulator ever reaches it.
constexpr int kPatienceMs = 20'000;
constexpr std::chrono::milliseconds kPatience{kPatienceMs};

using quorvane::test::eventually;

class SimulatorProcess {
  public:
    explicit SimulatorProcess(const SimulatorDir& dir, std::vector<std::string> args = {}) {
        int in[2];
        int out[2];
        int err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("QUORVANE_SIM_")) {
                environment.push_back(text);
            }
        }
        for (const auto& [name, value] : dir.environment()) {
            environment.push_back(name + "=" + value);
        }
        std::vector<char*> env_pointers;
        for (auto& text : environment) {
            env_pointers.push_back(text.data());
        }
        env_pointers.push_back(nullptr);
        std::string program = executable_path().string();
        std::vector<char*> argv{program.data()};
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(),
                                         env_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (failed != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
        stdin_ = in[1];
        stdout_ = out[0];
        // Standard error is drained all the time, as the backend does, so that a worker writing
        // a lot of it never blocks.
        stderr_drain_ = std::thread([this, fd = err[0]] {
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                const std::lock_guard<std::mutex> lock(stderr_mutex_);
                stderr_text_.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }

    ~SimulatorProcess() {
        // The whole group, so that no grandchild keeps the standard error pipe open.
        ::kill(-pid_, SIGKILL);
        if (!reaped_) {
            ::waitpid(pid_, nullptr, 0);
        }
        close_stdin();
        ::close(stdout_);
        if (stderr_drain_.joinable()) {
            stderr_drain_.join();
        }
    }

    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send_line(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(stdin_, text.data() + written, text.size() - written);
            if (n <= 0) {
                throw std::runtime_error("write to simulator failed");
            }
            written += static_cast<std::size_t>(n);
        }
    }

    // Sends a request in the backend's form and returns its id.
    std::string send(const std::string& method,
                     const nlohmann::json& params = nlohmann::json::object()) {
        const std::string id = "00000000-0000-4000-8000-" + pad(++counter_);
        send_line(
            nlohmann::json{{"id", id}, {"method", method}, {"operation_id", id}, {"params", params}}
                .dump());
        return id;
    }

    // Next line from stdout with its line ending; nothing at the end of output.
    std::optional<std::string> read_line() {
        for (;;) {
            const auto end = out_buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = out_buffer_.substr(0, end + 1);
                out_buffer_.erase(0, end + 1);
                return line;
            }
            if (!fill(stdout_, out_buffer_)) {
                if (out_buffer_.empty()) {
                    return std::nullopt;
                }
                std::string rest;
                rest.swap(out_buffer_);
                return rest;
            }
        }
    }

    // Reads lines up to and including the reply; progress lines come first.
    struct Answer {
        std::vector<nlohmann::json> progress;
        nlohmann::json reply;
    };
    Answer read_answer() {
        Answer answer;
        for (;;) {
            const auto line = read_line();
            if (!line) {
                throw std::runtime_error("simulator output ended before a reply");
            }
            auto value = nlohmann::json::parse(*line);
            if (value.is_object() && value.value("kind", "") == "event") {
                answer.progress.push_back(std::move(value));
            } else {
                answer.reply = std::move(value);
                return answer;
            }
        }
    }

    Answer request(const std::string& method,
                   const nlohmann::json& params = nlohmann::json::object()) {
        send(method, params);
        return read_answer();
    }

    // The reply's result, or a failure naming the error.
    nlohmann::json result(const std::string& method,
                          const nlohmann::json& params = nlohmann::json::object()) {
        const auto answer = request(method, params);
        if (!answer.reply.value("ok", false)) {
            throw std::runtime_error(method + " failed: " + answer.reply.dump());
        }
        return answer.reply.at("result");
    }

    std::string read_all_stdout() {
        while (fill(stdout_, out_buffer_)) {
        }
        std::string all;
        all.swap(out_buffer_);
        return all;
    }

    // Everything written to standard error, once the worker (and every holder of the pipe) is done.
    std::string read_all_stderr() {
        if (stderr_drain_.joinable()) {
            stderr_drain_.join();
        }
        const std::lock_guard<std::mutex> lock(stderr_mutex_);
        return stderr_text_;
    }

    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    void signal_group(int number) { ::kill(-pid_, number); }

    // Waits for the exit; the raw wait status.
    int wait_exit() {
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kPatience)) {
            throw std::runtime_error("simulator did not exit");
        }
        reaped_ = true;
        return status;
    }

    bool exited_now() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return true;
        }
        return false;
    }

  private:
    static std::string pad(int n) {
        std::string digits = std::to_string(n);
        return std::string(12 - digits.size(), '0') + digits;
    }

    // Appends what the pipe has; false at its end.
    static bool fill(int fd, std::string& buffer) {
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, kPatienceMs) <= 0) {
            throw std::runtime_error("simulator output stalled");
        }
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::thread stderr_drain_;
    std::mutex stderr_mutex_;
    std::string stderr_text_;
    bool reaped_ = false;
    int counter_ = 0;
    std::string out_buffer_;
};

inline const std::string kDefaultUdid = "00008110-0012345678ABCDEF";

// start_location params in the backend's form.
inline nlohmann::json start_params(const std::string& mode, double radius = 3.0,
                                   std::uint64_t interval = 10, double speed = 0.1,
                                   nlohmann::json seed = "seed-1", nlohmann::json route = nullptr,
                                   const std::string& udid = kDefaultUdid) {
    return {{"udid", udid},
            {"latitude", 48.137154},
            {"longitude", 11.576124},
            {"mode", mode},
            {"radius_meters", radius},
            {"interval_seconds", interval},
            {"speed_meters_per_second", speed},
            {"seed", seed},
            {"kov_route", route}};
}

}  // namespace quorvane::simulator::testing

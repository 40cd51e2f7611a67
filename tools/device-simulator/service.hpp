// The worker's service loop: reads request lines, applies the scenario's faults, lets the phone
// answer, and writes progress and reply lines.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "phone.hpp"
#include "request_log.hpp"
#include "scenario.hpp"
#include "sim_paths.hpp"
#include "state_store.hpp"
#include "wire.hpp"

namespace quorvane::simulator {

class WorkerService {
  public:
    WorkerService(SimPaths paths, std::vector<std::string> args);

    // Serves requests until the end of input; returns the exit status.
    int run();

  private:
    void start_up();
    void serve(const std::string& raw);
    void answer(const Request& request, const Scenario& scenario, const Fault* fault);
    std::vector<nlohmann::json> progress_for(const Request& request, const Scenario& scenario,
                                             const Fault* fault);
    MethodAnswer run_method(const Request& request, const Scenario& scenario, bool keep_changes);
    nlohmann::json reply_for(const Request& request, const MethodAnswer& answer,
                             const Fault* fault) const;
    void write_reply(const nlohmann::json& reply, const Fault* fault, const std::string& ending);

    void apply_process_behaviour(bool ignore_eof, bool ignore_sigterm,
                                 const std::optional<GrandchildSpec>& grandchild,
                                 const std::string& stderr_text, std::uint64_t stderr_bytes);
    void handle_signals();
    void wait_readable(int fd);
    void sleep_ms(std::int64_t milliseconds);
    [[noreturn]] void hang();
    [[noreturn]] void crash(const std::string& method, const std::string& stage);
    [[noreturn]] void finish(int status, const std::string& reason);
    void write_stdout(const std::string& text);
    void write_stderr(const std::string& text);
    void write_stderr_filler(std::uint64_t bytes);

    SimPaths paths_;
    std::vector<std::string> args_;
    RequestLog log_;
    StateStore store_;
    LineReader reader_;
    int pid_;
    bool ignore_eof_ = false;
    bool ignore_sigterm_ = false;
};

// The --version run: prints the version the scenario asks for (normally "10.3.0").
int answer_version(const std::vector<std::string>& args);

}  // namespace quorvane::simulator

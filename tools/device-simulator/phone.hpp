// The simulated iPhone: what each worker method does to it and answers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scenario.hpp"
#include "state_store.hpp"

namespace quorvane::simulator {

struct ProgressStep {
    std::string event;
    std::string stage;
};

// What a method answers: progress lines, then a result or an error object
// ({"code", "message", "retryable"}).
struct MethodAnswer {
    std::vector<ProgressStep> progress;
    bool ok = true;
    nlohmann::json result;
    nlohmann::json error;
};

struct PhoneContext {
    const Scenario& scenario;
    SimState& state;
    std::int64_t now_ms;
    int worker_pid;
};

// Runs one method against the phones in `context.state` and says what to answer.
MethodAnswer handle_method(const std::string& method, const nlohmann::json& params,
                           PhoneContext& context);

// An error answer with the simulator's sentence for the code.
MethodAnswer error_answer(const std::string& code, const std::string& message = "");

// Brings the running simulation up to date before a request: this worker's own simulation puts
// its current position on the phone; one whose worker has died is closed, its last position left
// on the phone.
void settle_session(SimState& state, std::int64_t now_ms, int worker_pid);

// Closes this worker's simulation when the worker ends: the location stays where it last was.
void close_own_session(SimState& state, std::int64_t now_ms, int worker_pid);

}  // namespace quorvane::simulator

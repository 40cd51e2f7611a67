#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "simulator_fixture.hpp"
#include "worker.hpp"

namespace quorvane::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Stop waits scaled down so that an escalation takes well under two seconds.
inline WorkerSettings quick_settings() {
    WorkerSettings settings;
    settings.graceful_exit_wait = 400ms;
    settings.group_signal_wait = 400ms;
    settings.final_kill_wait = 400ms;
    return settings;
}

// A supervisor driving the real simulator in a fresh state directory.
class SimulatedWorker {
  public:
    explicit SimulatedWorker(WorkerSettings settings = quick_settings())
        : backend(Sidecar{simulator::executable_path()}),
          worker(std::make_unique<WorkerSupervisor>(settings)) {
        sim.export_environment();
    }

    Result<json> request(const std::string& method, const json& params = json::object(),
                         std::chrono::milliseconds limit = 10s,
                         const ProgressCallback& on_progress = {}) {
        return worker->request_with_progress(backend, method, params, limit, on_progress);
    }

    void faults(json list, json process = json::object()) {
        sim.write_scenario({{"faults", std::move(list)}, {"process", std::move(process)}});
    }

    std::size_t starts() const { return sim.log_events("start").size(); }

    // Waits until the simulator has logged `count` requests.
    bool requests_logged(std::size_t count) const {
        return eventually([&] { return sim.requests().size() >= count; });
    }

    bool has_event(const std::string& event) const { return !sim.log_events(event).empty(); }

    simulator::SimulatorDir sim;
    ResolvedBackend backend;
    std::unique_ptr<WorkerSupervisor> worker;
};

inline bool dead_eventually(pid_t pid) {
    return eventually([&] { return !simulator::process_alive(pid); }, 5s);
}

}  // namespace quorvane::test

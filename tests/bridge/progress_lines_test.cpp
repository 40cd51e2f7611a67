// The progress lines of a whole device session as the simulated worker sends them, held against
// the state machine: the worker's steps are written apart from the machine's table, so a step the
// machine does not know shows here.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simulator_fixture.hpp"
#include "state_machine.hpp"
#include "worker.hpp"

namespace quorvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUdid = "00008110-0012345678ABCDEF";

// Discovery, identity, preparation with a mount, a start through the developer tunnel (the
// default phone runs iOS 17) and a clear: every step the worker reports.
std::vector<WorkerProgress> progress_of_a_session() {
    simulator::SimulatorDir sim;
    sim.export_environment();
    WorkerSupervisor worker;
    const ResolvedBackend backend = Sidecar{simulator::executable_path()};
    std::vector<WorkerProgress> lines;
    const ProgressCallback collect = [&](const WorkerProgress& line) { lines.push_back(line); };
    const std::vector<std::pair<std::string, json>> requests = {
        {"discover", json::object()},
        {"inspect", {{"udid", kUdid}}},
        {"prepare", {{"udid", kUdid}}},
        {"start_location",
         {{"interval_seconds", 10},
          {"kov_route", nullptr},
          {"latitude", 59.3293},
          {"longitude", 18.0686},
          {"mode", "fixed"},
          {"radius_meters", 2.0},
          {"seed", nullptr},
          {"speed_meters_per_second", 0.1},
          {"udid", kUdid}}},
        {"clear_location", {{"udid", kUdid}}},
        {"inspect", {{"udid", "00008110-FFFFFFFFFFFFFFFF"}}},  // a failure, announced as such
    };
    for (const auto& [method, params] : requests) {
        auto answered = worker.request_with_progress(backend, method, params, 30s, collect);
        EXPECT_EQ(answered.ok(), method != "inspect" || params.at("udid") == kUdid)
            << method << ": " << (answered.ok() ? "" : answered.error().message);
    }
    worker.stop_gracefully();
    return lines;
}

TEST(ProgressLines, EveryLineTheWorkerSendsChangesWhatTheUserReads) {
    const std::vector<WorkerProgress> lines = progress_of_a_session();
    ASSERT_GE(lines.size(), 10u);
    for (const WorkerProgress& line : lines) {
        SCOPED_TRACE(line.event + " / " + line.stage);
        DeviceStateMachine machine;
        const DeviceStatus before = machine.snapshot();
        const DeviceStatus after = machine.apply(events::WorkerProgressReceived{line});
        if (line.event == "operation_failed") {
            // The failure itself arrives with the request's reply.
            EXPECT_EQ(after, before);
        } else {
            EXPECT_NE(after.message, before.message);
            EXPECT_EQ(after.technical_details, "Bridge stage: " + line.stage);
        }
        if (line.event == "prepare_checking") {
            // Each preparation step has its own sentence, not the one for steps nobody named.
            DeviceStateMachine other;
            const DeviceStatus unnamed = other.apply(
                events::WorkerProgressReceived{WorkerProgress{line.event, "a-step-nobody-sends"}});
            EXPECT_NE(after.message, unnamed.message);
        }
    }
}

}  // namespace
}  // namespace quorvane

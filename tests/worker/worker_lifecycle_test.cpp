// Starting, stopping, discarding and cancelling the worker process, against the real simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pmd_command.hpp"
#include "worker_test_support.hpp"

namespace quorvane {
namespace {

using namespace test;

std::vector<std::string> signal_names(const simulator::SimulatorDir& sim) {
    std::vector<std::string> names;
    for (const auto& entry : sim.log_events("signal")) {
        names.push_back(entry.at("signal").get<std::string>() + ":" +
                        entry.at("action").get<std::string>());
    }
    return names;
}

TEST(WorkerLifecycle, StopWithoutAWorkerSendsNothing) {
    SimulatedWorker w;
    w.worker->stop_gracefully();
    w.worker->stop_without_restore();
    EXPECT_FALSE(w.worker->is_running());
    EXPECT_EQ(w.starts(), 0u);
}

TEST(WorkerLifecycle, GracefulStopOfAWorkerThatExitsOnEndOfInputSendsNoSignal) {
    SimulatedWorker w;
    ASSERT_TRUE(w.request("discover"));
    const pid_t pid = w.sim.worker_pids().at(0);
    w.worker->stop_gracefully();
    EXPECT_FALSE(w.worker->is_running());
    EXPECT_FALSE(w.worker->worker_pid().has_value());
    EXPECT_TRUE(signal_names(w.sim).empty());
    const auto eof = w.sim.log_events("eof");
    ASSERT_EQ(eof.size(), 1u);
    EXPECT_EQ(eof[0].at("action"), "exit");
    EXPECT_FALSE(simulator::process_alive(pid));
}

TEST(WorkerLifecycle, GracefulStopEscalatesToTheGroupAndThenKills) {
    SimulatedWorker w;
    w.faults(json::array(), {{"ignore_eof", true}, {"ignore_sigterm", true}});
    ASSERT_TRUE(w.request("discover"));
    const pid_t pid = w.sim.worker_pids().at(0);
    w.worker->stop_gracefully();
    EXPECT_TRUE(dead_eventually(pid));
    ASSERT_EQ(w.sim.log_events("eof").size(), 1u);
    EXPECT_EQ(w.sim.log_events("eof")[0].at("action"), "ignored");
    EXPECT_EQ(signal_names(w.sim), (std::vector<std::string>{"SIGTERM:ignored"}));
    EXPECT_TRUE(w.sim.log_events("exit").empty());  // it never left by itself: SIGKILL ended it
}

TEST(WorkerLifecycle, StopWithoutRestoreKillsBeforeClosingInput) {
    SimulatedWorker w;
    ASSERT_TRUE(w.request("discover"));
    const pid_t pid = w.sim.worker_pids().at(0);
    w.worker->stop_without_restore();
    EXPECT_TRUE(dead_eventually(pid));
    EXPECT_TRUE(w.sim.log_events("eof").empty());
    EXPECT_TRUE(w.sim.log_events("exit").empty());
    EXPECT_TRUE(signal_names(w.sim).empty());
}

TEST(WorkerLifecycle, StopWaitsForTheRunningRequestToSettle) {
    SimulatedWorker w;
    w.faults({{{"method", "inspect"}, {"delay_ms", 400}}});
    Result<json> running = BridgeError();
    std::thread request([&] {
        running = w.request("inspect", {{"udid", "00008110-0012345678ABCDEF"}});
    });
    ASSERT_TRUE(w.requests_logged(1));
    w.worker->stop_gracefully();
    request.join();
    EXPECT_TRUE(running) << running.error().message;
    // The reply went out before the worker read the end of its input.
    const auto log = w.sim.log();
    std::vector<std::string> order;
    for (const auto& entry : log) {
        const std::string event = entry.at("event");
        if (event == "reply" || event == "eof") {
            order.push_back(event);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"reply", "eof"}));
}

// Every wait of a stop ends when the worker exits, not when its time runs out: with waits far
// longer than the test's bound, a stop that sat out any of them would fail it.
TEST(WorkerLifecycle, EveryStopEndsOnTheWorkersExitNotOnItsWaits) {
    WorkerSettings long_waits;
    long_waits.graceful_exit_wait = 60s;
    long_waits.group_signal_wait = 60s;
    long_waits.final_kill_wait = 60s;
    struct Case {
        std::string name;
        json faults;
        std::function<void(SimulatedWorker&)> stop;
    };
    const std::vector<Case> cases = {
        {"graceful stop, the worker leaves on end of input",
         json::array(),
         [](SimulatedWorker& w) { w.worker->stop_gracefully(); }},
        {"immediate stop of a hung worker",
         json::array(),
         [](SimulatedWorker& w) {
             w.faults({{{"method", "status"}, {"hang", true}}});
             std::thread request([&] { (void)w.request("status", json::object(), 60s); });
             ASSERT_TRUE(w.requests_logged(2));
             w.worker->cancel_current();  // the request gives up and discards the worker
             request.join();
         }},
        {"a request that gets no reply before its limit discards the worker",
         json::array(),
         [](SimulatedWorker& w) {
             w.faults({{{"method", "status"}, {"hang", true}}});
             EXPECT_FALSE(w.request("status", json::object(), 300ms));
         }},
        {"a worker that dies without replying",
         json::array(),
         [](SimulatedWorker& w) {
             w.faults({{{"method", "status"}, {"crash", "before_apply"}}});
             EXPECT_FALSE(w.request("status"));
         }},
        {"stop without restore",
         json::array(),
         [](SimulatedWorker& w) { w.worker->stop_without_restore(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedWorker w(long_waits);
        ASSERT_TRUE(w.request("discover"));
        const pid_t pid = w.sim.worker_pids().at(0);
        const auto start = std::chrono::steady_clock::now();
        c.stop(w);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_FALSE(simulator::process_alive(pid));
        EXPECT_FALSE(w.worker->is_running());
    }
}

TEST(WorkerLifecycle, IsRunningFollowsTheProcess) {
    SimulatedWorker w;
    EXPECT_FALSE(w.worker->is_running());
    w.faults({{{"method", "discover"}, {"call", 2}, {"exit_after_reply", true}}});
    ASSERT_TRUE(w.request("discover"));
    EXPECT_TRUE(w.worker->is_running());
    ASSERT_TRUE(w.request("discover"));
    EXPECT_TRUE(eventually([&] { return !w.worker->is_running(); }));
}

// No descendant of a worker outlives it, whichever way the worker goes.
TEST(WorkerLifecycle, GrandchildDiesWithTheGroupOnEveryPath) {
    struct Case {
        std::string name;
        json fault;
        std::function<void(SimulatedWorker&)> end;
        std::chrono::milliseconds limit = 10s;
    };
    const std::vector<Case> cases = {
        {"graceful stop of a worker that exits on end of input",
         {},
         [](SimulatedWorker& w) { w.worker->stop_gracefully(); }},
        {"graceful stop after the exit was observed",
         {{"exit_after_reply", true}},
         [](SimulatedWorker& w) {
             ASSERT_TRUE(eventually([&] { return !w.worker->is_running(); }));
             w.worker->stop_gracefully();
         }},
        {"next request after the worker exited",
         {{"exit_after_reply", true}},
         [](SimulatedWorker& w) {
             ASSERT_TRUE(eventually([&] { return !w.worker->is_running(); }));
             ASSERT_TRUE(w.request("status"));
         }},
        {"stop without restore", {}, [](SimulatedWorker& w) { w.worker->stop_without_restore(); }},
        {"discarded after a protocol breach",
         {},
         [](SimulatedWorker& w) {
             w.faults({{{"method", "status"}, {"raw_reply", "garbage"}}});
             ASSERT_FALSE(w.request("status"));
         }},
        {"grandchild holding the pipes, worker crashed: the request times out",
         {{"spawn_grandchild", {{"keep_pipes", true}}}, {"crash", "after_apply"}},
         [](SimulatedWorker&) {},
         3s},
        {"supervisor destroyed", {}, [](SimulatedWorker& w) { w.worker.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedWorker w;
        json fault = c.fault;
        fault["method"] = "discover";
        fault["call"] = 1;
        if (!fault.contains("spawn_grandchild")) {
            fault["spawn_grandchild"] = true;
        }
        w.faults({fault});
        (void)w.request("discover", json::object(), c.limit);
        c.end(w);
        const auto grandchildren = w.sim.grandchild_pids();
        ASSERT_EQ(grandchildren.size(), 1u);
        EXPECT_TRUE(dead_eventually(grandchildren[0]));
        EXPECT_TRUE(dead_eventually(w.sim.worker_pids().at(0)));
    }
}

TEST(WorkerLifecycle, BeginOperationShieldsEarlierRequestsFromLaterCancellation) {
    SimulatedWorker w;
    w.faults({{{"method", "inspect"}, {"delay_ms", 300}}});
    Result<json> earlier = BridgeError();
    std::thread request([&] {
        earlier = w.request("inspect", {{"udid", "00008110-0012345678ABCDEF"}});
    });
    ASSERT_TRUE(w.requests_logged(1));
    const auto before = w.worker->current_cancellation_token();
    w.worker->begin_operation();
    EXPECT_FALSE(w.worker->current_cancellation_token().shares_state_with(before));
    w.worker->cancel_current();
    request.join();
    EXPECT_TRUE(earlier) << earlier.error().message;
    EXPECT_FALSE(before.is_cancelled());
    EXPECT_TRUE(w.worker->current_cancellation_token().is_cancelled());
}

TEST(WorkerLifecycle, VersionCheckOfTheWorkerExecutable) {
    SimulatedWorker w;
    ProcessRunner runner;
    auto output =
        runner.run_command(CommandInvocation{simulator::executable_path(), {"--version"}, 45s});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->success);
    EXPECT_EQ(output->stdout_text, "10.3.0\n");

    w.sim.write_scenario({{"version", {{"output", "10.3.0-beta\n"}, {"exit_code", 3}}}});
    output =
        runner.run_command(CommandInvocation{simulator::executable_path(), {"--version"}, 45s});
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->success);
    EXPECT_EQ(output->stdout_text, "10.3.0-beta\n");
}

}  // namespace
}  // namespace quorvane

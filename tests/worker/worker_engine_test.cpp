// The request engine against the real simulated worker process.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "worker_test_support.hpp"

namespace quorvane {
namespace {

using namespace test;

const char* kTimeout = "The iPhone did not respond before the operation timed out.";
const char* kCancelled = "The current device operation was cancelled.";

TEST(WorkerEngine, ProgressThenReplyOverOneReusedWorker) {
    SimulatedWorker w;
    std::vector<WorkerProgress> seen;
    auto result = w.request("inspect", {{"udid", "00008110-0012345678ABCDEF"}}, 10s,
                            [&](const WorkerProgress& progress) { seen.push_back(progress); });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->at("product_version"), "17.4");
    EXPECT_EQ(seen, (std::vector<WorkerProgress>{{"device_detected", "usbmux_lookup"},
                                                 {"device_info", "lockdown_identity"}}));

    ASSERT_TRUE(w.request("discover"));
    EXPECT_EQ(w.starts(), 1u);  // a healthy worker serves the next request

    // What crossed the pipe: four keys in byte order, the same fresh id twice, sorted params.
    const auto raw = w.sim.raw_requests();
    ASSERT_EQ(raw.size(), 2u);
    const json first = json::parse(raw[0]);
    const std::string id = first.at("id");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(raw[0], R"({"id":")" + id + R"(","method":"inspect","operation_id":")" + id +
                          R"(","params":{"udid":"00008110-0012345678ABCDEF"}})");
    EXPECT_NE(json::parse(raw[1]).at("id"), id);

    // The worker got the added environment.
    const auto start = w.sim.log_events("start").at(0);
    EXPECT_EQ(start.at("env"),
              (json{{"NO_COLOR", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"}}));
    EXPECT_EQ(start.at("pid"), start.at("pgid"));
}

TEST(WorkerEngine, EachProtocolOutcomeWithItsMessageAndTheWorkersFate) {
    struct Case {
        std::string name;
        json fault;  // applied to "discover"; "status" then shows whether the worker was kept
        bool ok;
        BridgeErrorCode code;
        std::string message;
        std::optional<std::string> details;  // checked when set
        bool discarded;
    };
    using Code = BridgeErrorCode;
    const std::string id_padding(36, '0');
    const std::vector<Case> cases = {
        {"carriage return line ending", {{"line_ending", "\r\n"}}, true, {}, "", {}, false},
        {"line of exactly the limit", {{"reply_bytes", 1048576}}, true, {}, "", {}, false},
        {"one byte over the limit",
         {{"reply_bytes", 1048577}},
         false,
         Code::InvalidResponse,
         "The device bridge returned an oversized response.",
         {},
         true},
        {"garbage",
         {{"raw_reply", "not json"}},
         false,
         Code::InvalidResponse,
         "The device bridge returned invalid JSON.",
         {},
         true},
        {"reply nested half a million deep",
         {{"raw_reply", std::string(500'000, '[') + std::string(500'000, ']')}},
         false,
         Code::InvalidResponse,
         "The device bridge returned invalid JSON.",
         "the value is nested more than 256 levels deep",
         true},
        {"empty line",
         {{"lines_before", {""}}},
         false,
         Code::InvalidResponse,
         "The device bridge returned invalid JSON.",
         {},
         true},
        {"reply for another request",
         {{"reply_id", "00000000-0000-4000-8000-000000000000"}},
         false,
         Code::InvalidResponse,
         "The device bridge returned a response for the wrong request.",
         {},
         true},
        {"progress for another request",
         {{"progress", {{{"event", "device_detected"}, {"stage", "s"}, {"id", 5}}}}},
         false,
         Code::InvalidResponse,
         "The device bridge returned a progress event for the wrong request.",
         {},
         true},
        {"progress for another operation",
         {{"progress", {{{"event", "device_detected"}, {"stage", "s"}, {"operation_id", "x"}}}}},
         false,
         Code::InvalidResponse,
         "The device bridge returned a progress event for the wrong operation ID.",
         {},
         true},
        {"progress stage with a blank",
         {{"progress", {{{"event", "device_detected"}, {"stage", "lockdown connect"}}}}},
         false,
         Code::InvalidResponse,
         "The device bridge returned an invalid structured progress value.",
         {},
         true},
        {"reply cut short by the end of output",
         {{"partial_reply", "exit"}},
         false,
         Code::InvalidResponse,
         "The device bridge returned an incomplete response.",
         {},
         true},
        {"error reply",
         {{"error", {{"code", "no_device"}, {"message", "No iPhone."}, {"retryable", false}}}},
         false,
         Code::NoDevice,
         "No iPhone.",
         "Bridge code: no_device",
         false},
        {"error reply without payload",
         {{"error", nullptr}},
         false,
         Code::Internal,
         "The device bridge failed without an error payload.",
         "Bridge code: internal_error",
         false},
    };
    for (const auto& c : cases) {
        SimulatedWorker w;
        json fault = c.fault;
        fault["method"] = "discover";
        w.faults({fault});
        auto result = w.request("discover");
        EXPECT_EQ(result.ok(), c.ok) << c.name;
        if (!c.ok && !result) {
            EXPECT_EQ(result.error().code, c.code) << c.name;
            EXPECT_EQ(result.error().message, c.message) << c.name;
            if (c.details) {
                EXPECT_EQ(result.error().details, c.details) << c.name;
            }
        }
        auto next = w.request("status");
        EXPECT_TRUE(next) << c.name << ": " << (next ? "" : next.error().message);
        EXPECT_EQ(w.starts(), c.discarded ? 2u : 1u) << c.name;
    }
}

TEST(WorkerEngine, LinesAfterTheReplyFailTheNextRequest) {
    SimulatedWorker w;
    w.faults({{{"method", "discover"}, {"lines_after", {R"({"id":"stale","ok":true})"}}}});
    ASSERT_TRUE(w.request("discover"));
    auto next = w.request("status");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, "The device bridge returned a response for the wrong request.");
    ASSERT_TRUE(w.request("status"));
    EXPECT_EQ(w.starts(), 2u);
}

TEST(WorkerEngine, DeadlineDuringTheExchangeCarriesStageAndStderr) {
    SimulatedWorker w;
    w.faults({{{"method", "prepare"},
               {"stderr", "word\n"},
               {"progress", {{{"event", "prepare_checking"}, {"stage", "lockdown_connect"}}}},
               {"hang", true}},
              {{"method", "discover"}, {"delay_ms", 5000}}});
    ASSERT_TRUE(w.request("status"));  // started beforehand, so that the limit covers the exchange
    auto result = w.request("prepare", {{"udid", "00008110-0012345678ABCDEF"}}, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              BridgeError(BridgeErrorCode::Timeout, kTimeout,
                          "Last bridge stage: lockdown_connect. Captured bridge stderr: word"));

    // Without progress and with empty standard error there are no details.
    ASSERT_TRUE(w.request("status"));  // a new worker: the timed-out one was killed
    result = w.request("discover", json::object(), 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), BridgeError(BridgeErrorCode::Timeout, kTimeout));
    EXPECT_EQ(w.starts(), 2u);

    // Every killed worker is gone.
    for (pid_t pid : w.sim.worker_pids()) {
        EXPECT_TRUE(dead_eventually(pid)) << pid;
    }
}

TEST(WorkerEngine, ZeroTimeLimitTimesOutWithoutDetailsEvenWhenIdle) {
    SimulatedWorker w;
    ASSERT_TRUE(w.request("discover"));
    auto result = w.request("discover", json::object(), 0ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), BridgeError(BridgeErrorCode::Timeout, kTimeout));
    EXPECT_TRUE(w.worker->is_running());
    EXPECT_EQ(w.sim.requests().size(), 1u);
}

TEST(WorkerEngine, AQueuedRequestTimesOutAloneAndLeavesTheRunningOneAlone) {
    SimulatedWorker w;
    w.faults({{{"method", "inspect"}, {"delay_ms", 800}}});
    Result<json> running = BridgeError();
    std::thread first([&] {
        running = w.request("inspect", {{"udid", "00008110-0012345678ABCDEF"}});
    });
    ASSERT_TRUE(w.requests_logged(1));
    auto queued = w.request("discover", json::object(), 150ms);
    first.join();
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), BridgeError(BridgeErrorCode::Timeout, kTimeout));
    EXPECT_TRUE(running) << running.error().message;
    EXPECT_EQ(w.starts(), 1u);
}

TEST(WorkerEngine, CancellationDuringTheExchangeKillsTheWorker) {
    SimulatedWorker w;
    w.faults({{{"method", "start_location"}, {"hang", true}, {"call", 1}}});
    Result<json> result = json();
    std::thread request([&] { result = w.request("start_location", json::object(), 30s); });
    ASSERT_TRUE(w.requests_logged(1));
    const pid_t first_pid = w.sim.worker_pids().at(0);
    w.worker->cancel_current();
    request.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), BridgeError(BridgeErrorCode::Cancelled, kCancelled));
    EXPECT_TRUE(dead_eventually(first_pid));

    // While the flag stays set every request fails at once without touching a worker.
    result = w.request("discover");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, BridgeErrorCode::Cancelled);
    EXPECT_EQ(w.starts(), 1u);

    w.worker->clear_cancellation();
    EXPECT_TRUE(w.request("discover"));
    EXPECT_EQ(w.starts(), 2u);
}

TEST(WorkerEngine, CancellationWhileWaitingForTheLockLeavesTheHolderAlone) {
    SimulatedWorker w;
    w.faults({{{"method", "inspect"}, {"delay_ms", 600}}});
    Result<json> holder = BridgeError();
    std::thread first([&] {
        holder = w.request("inspect", {{"udid", "00008110-0012345678ABCDEF"}});
    });
    ASSERT_TRUE(w.requests_logged(1));
    w.worker->begin_operation();  // the waiter takes the new token, the holder keeps the old one
    Result<json> waiter = json();
    std::thread second([&] { waiter = w.request("discover", json::object(), 30s); });
    // Queued behind the holder when the cancellation comes (a cancellation before the request
    // begins is ATokenCancelledBeforeTheRequestStartsNoWorker).
    ASSERT_TRUE(eventually([&] { return w.worker->queued_requests() == 1; }));
    w.worker->cancel_current();
    second.join();
    first.join();
    ASSERT_FALSE(waiter);
    EXPECT_EQ(waiter.error(), BridgeError(BridgeErrorCode::Cancelled, kCancelled));
    EXPECT_TRUE(holder) << holder.error().message;
    EXPECT_EQ(w.starts(), 1u);
    EXPECT_EQ(w.sim.requests().size(), 1u);
}

TEST(WorkerEngine, ATokenCancelledBeforeTheRequestStartsNoWorker) {
    SimulatedWorker w;
    w.worker->cancel_current();
    auto result = w.request("discover");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), BridgeError(BridgeErrorCode::Cancelled, kCancelled));
    EXPECT_FALSE(w.worker->is_running());
    EXPECT_EQ(w.starts(), 0u);

    w.worker->begin_operation();  // a fresh token is clear
    EXPECT_TRUE(w.request("discover"));
}

TEST(WorkerEngine, WorkerThatDiesMidRequestReportsItsNewestStderr) {
    SimulatedWorker w;
    w.faults({{{"method", "start_location"},
               {"call", 1},
               {"stderr_bytes", 200000},
               {"crash", "before_apply"}}});
    auto result = w.request("start_location", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, BridgeErrorCode::Internal);
    EXPECT_EQ(result.error().message, "The device bridge stopped unexpectedly.");
    ASSERT_TRUE(result.error().details.has_value());
    const std::string& details = *result.error().details;
    EXPECT_EQ(details.size(), 131072u);  // the newest bytes of more than the kept buffer
    EXPECT_TRUE(details.ends_with("simulated crash during start_location (before_apply)\n"))
        << details.substr(details.size() - 200);

    EXPECT_TRUE(w.request("discover"));  // the next request starts a new worker
    EXPECT_EQ(w.starts(), 2u);
}

TEST(WorkerEngine, AWorkerThatExitedBetweenRequestsIsReplacedSilently) {
    SimulatedWorker w;
    w.faults({{{"method", "discover"}, {"call", 1}, {"exit_after_reply", true}}});
    ASSERT_TRUE(w.request("discover"));
    ASSERT_TRUE(eventually([&] { return !w.worker->is_running(); }));
    EXPECT_TRUE(w.worker->worker_pid().has_value());  // an exited worker stays held
    EXPECT_TRUE(w.request("discover"));
    EXPECT_EQ(w.starts(), 2u);
    EXPECT_TRUE(w.worker->is_running());
}

TEST(WorkerEngine, AFailingProgressCallbackKillsTheWorker) {
    SimulatedWorker w;
    auto result = w.request("inspect", {{"udid", "00008110-0012345678ABCDEF"}}, 10s,
                            [](const WorkerProgress&) { throw std::runtime_error("boom"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              BridgeError(BridgeErrorCode::Internal, "The bridge progress handler failed safely."));
    EXPECT_TRUE(w.request("discover"));
    EXPECT_EQ(w.starts(), 2u);
}

TEST(WorkerEngine, WorkerExecutableThatCannotStart) {
    test::SimulatedWorker w;
    simulator::SimulatorDir dir;
    const auto not_executable = dir.path() / "bridge";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct Case {
        std::filesystem::path path;
        BridgeError error;
    };
    const std::vector<Case> cases = {
        {dir.path() / "missing", BridgeError(BridgeErrorCode::BridgeMissing,
                                             "The bundled Quorvane device bridge is missing.")},
        {dir.path(), BridgeError(BridgeErrorCode::BridgeMissing,
                                 "The bundled Quorvane device bridge is missing.")},
        {not_executable,
         BridgeError(BridgeErrorCode::BridgeMissing, "Quorvane could not start its device bridge.",
                     "Permission denied")},
    };
    for (const auto& c : cases) {
        auto result =
            w.worker->request_with_progress(Sidecar{c.path}, "discover", json::object(), 5s, {});
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), c.error) << c.path;
        EXPECT_FALSE(w.worker->is_running());
    }
}

// Output that arrives in pieces unrelated to its lines: a burst of progress lines with one line of
// 100 kB among them (split over several reads), then the reply. Every line reaches the caller
// whole and in order.
TEST(WorkerEngine, LinesSplitAcrossReadsArriveWholeAndInOrder) {
    simulator::SimulatorDir dir;
    const auto script = dir.path() / "bridge";
    std::ofstream(script) << R"sh(#!/bin/sh
read -r request
id=$(printf '%s' "$request" | sed 's/^{"id":"\([^"]*\)".*/\1/')
awk -v id="$id" 'BEGIN {
    for (j = 0; j < 1000; j++) note = note "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
    for (i = 0; i < 2000; i++) {
        extra = i == 700 ? ",\"note\":\"" note "\"" : ""
        printf "{\"event\":\"e\",\"id\":\"%s\",\"kind\":\"event\",\"operation_id\":\"%s\",\"stage\":\"s%d\"%s}\n", id, id, i, extra
    }
    printf "{\"id\":\"%s\",\"ok\":true,\"result\":{\"n\":1}}\n", id
}'
)sh";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    WorkerSupervisor worker;
    std::vector<std::string> stages;
    auto result = worker.request_with_progress(
        Sidecar{script}, "discover", json::object(), 20s,
        [&](const WorkerProgress& progress) { stages.push_back(progress.stage); });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (json{{"n", 1}}));
    ASSERT_EQ(stages.size(), 2000u);
    for (std::size_t i = 0; i < stages.size(); ++i) {
        ASSERT_EQ(stages[i], "s" + std::to_string(i));
    }
}

TEST(WorkerEngine, ConcurrentRequestsNeverInterleave) {
    SimulatedWorker w;
    constexpr int kThreads = 6;
    constexpr int kEach = 10;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                std::vector<WorkerProgress> seen;
                auto result = w.request("inspect", {{"udid", "00008110-0012345678ABCDEF"}}, 30s,
                                        [&](const WorkerProgress& p) { seen.push_back(p); });
                if (result && seen.size() == 2) {
                    ++succeeded;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(succeeded.load(), kThreads * kEach);
    EXPECT_EQ(w.starts(), 1u);
    EXPECT_EQ(w.sim.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quorvane

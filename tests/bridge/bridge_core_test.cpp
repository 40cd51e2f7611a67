// The bridge core: the first status, the listener contract, the operation lock, the time-out
// profiles and the version check of the worker executable.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

constexpr const char* kBusy =
    "Another device operation is already running. Cancel it or wait for it to finish.";

class BridgeCoreTest : public BridgeTest {};

// The real worker supervisor, counting the requests that have returned to the bridge.
class CountingWorker final : public MobileWorker {
  public:
    Result<nlohmann::json> request_with_progress(const ResolvedBackend& backend,
                                                 std::string_view method,
                                                 const nlohmann::json& params,
                                                 std::chrono::milliseconds time_limit,
                                                 const ProgressCallback& on_progress) override {
        auto result =
            inner_.request_with_progress(backend, method, params, time_limit, on_progress);
        ++returned;
        return result;
    }
    void stop_gracefully() override { inner_.stop_gracefully(); }
    void stop_without_restore() override { inner_.stop_without_restore(); }
    bool is_running() override { return inner_.is_running(); }
    void begin_operation() override { inner_.begin_operation(); }
    void cancel_current() override { inner_.cancel_current(); }
    void clear_cancellation() override { inner_.clear_cancellation(); }

    std::atomic<int> returned{0};

  private:
    WorkerSupervisor inner_;
};

TEST_F(BridgeCoreTest, TheFirstStatusFollowsTheRecoveryMarker) {
    make_bridge();
    ASSERT_EQ(recorder_.size(), 1u) << "reported once, during construction";
    EXPECT_EQ(stable_json(recorder_.last()),
              R"({"phase":"noDevice","device":null,"tunnel":"stopped","developerImage":"unknown",)"
              R"("dvt":"stopped","simulation":null,"restoreRequired":false,"progress":0,)"
              R"("message":"Connect an unlocked iPhone with a USB cable."})");

    leave_marker();
    make_bridge();
    ASSERT_EQ(recorder_.size(), 2u);
    EXPECT_EQ(
        stable_json(recorder_.last()),
        R"({"phase":"error","device":null,"tunnel":"error","developerImage":"unknown",)"
        R"("dvt":"error","simulation":null,"restoreRequired":true,"progress":0,)"
        R"("message":"Quorvane was interrupted while a simulated location may have been active.",)"
        R"("technicalDetails":"Connect the authorized iPhone and run Stop and restore real location."})");

    ASSERT_TRUE(RecoveryMarker(data_dir_).clear().ok());
    std::filesystem::create_directory(data_dir_ / "location-restore-required.v1");
    make_bridge();
    EXPECT_FALSE(recorder_.last().restore_required) << "a directory is no marker";
    EXPECT_TRUE(sim_.log().empty()) << "construction runs no process";
}

TEST_F(BridgeCoreTest, TheListenerIsCalledOutsideTheStateMachineLock) {
    // A listener that reads the status back would deadlock if it ran under the machine's lock.
    std::vector<DeviceStatus> echoed;
    PyMobileDeviceBridge* self = nullptr;
    PyMobileDeviceBridge bridge(data_dir_, std::nullopt, [&](DeviceStatus status) {
        if (self != nullptr) {
            EXPECT_EQ(self->snapshot(), status);
        }
        echoed.push_back(std::move(status));
    });
    self = &bridge;
    ASSERT_TRUE(bridge.refresh().ok());
    // The first status, DeviceDetected, two progress lines, IdentityRefreshed, ServicesReady.
    EXPECT_EQ(echoed.size(), 6u);
}

TEST_F(BridgeCoreTest, ABusyBridgeRefusesAtOnceWithoutAWorkerRequest) {
    scenario({{"faults", {{{"method", "discover"}, {"call", 1}, {"delay_ms", 600}}}}});
    auto& bridge = make_bridge();
    auto running = std::async(std::launch::async, [&] { return bridge.refresh(); });
    wait_for_request("discover");
    const std::size_t statuses = recorder_.size();

    for (auto refused : {bridge.refresh(), bridge.prepare()}) {
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, BridgeErrorCode::Busy);
        EXPECT_EQ(refused.error().message, kBusy);
        EXPECT_FALSE(refused.error().details.has_value());
    }
    auto repair = bridge.repair_setup();
    ASSERT_FALSE(repair.ok());
    EXPECT_EQ(repair.error().message, kBusy);
    EXPECT_EQ(recorder_.size(), statuses) << "no event";

    ASSERT_TRUE(running.get().ok());
    EXPECT_EQ(methods(), (Strings{"discover", "inspect"}));
    // Once the refresh is done the lock is free again.
    EXPECT_TRUE(bridge.prepare().ok());
}

TEST_F(BridgeCoreTest, TheEnvironmentReportRunsBesideAnOperation) {
    scenario({{"faults", {{{"method", "inspect"}, {"call", 1}, {"delay_ms", 300}}}}});
    auto& bridge = make_bridge();
    auto running = std::async(std::launch::async, [&] { return bridge.refresh(); });
    wait_for_request("inspect");
    EXPECT_TRUE(bridge.environment().all_ready) << "queued behind the inspect, not refused";
    ASSERT_TRUE(running.get().ok());
    EXPECT_EQ(methods(), (Strings{"discover", "inspect", "discover"}));
}

TEST_F(BridgeCoreTest, AProfileChangeWaitsForRunningRequests) {
    scenario({{"faults", {{{"method", "prepare"}, {"delay_ms", 500}}}}});
    auto worker = std::make_shared<CountingWorker>();
    PyMobileDeviceBridge bridge(data_dir_, std::nullopt, {}, worker,
                                std::make_shared<ProcessRunner>());
    ASSERT_TRUE(bridge.refresh().ok());
    ASSERT_EQ(worker->returned.load(), 2);
    EXPECT_EQ(bridge.current_timeouts(), OperationTimeouts::for_profile(TimeoutProfile::Standard));

    auto preparing = std::async(std::launch::async, [&] { return bridge.prepare(); });
    wait_for_request("prepare");
    bridge.configure_timeouts(TimeoutProfile::Patient);
    EXPECT_EQ(worker->returned.load(), 3) << "the new profile waited for the running prepare";
    ASSERT_TRUE(preparing.get().ok());

    const OperationTimeouts patient = bridge.current_timeouts();
    EXPECT_EQ(patient.device_query, std::chrono::seconds(40));
    EXPECT_EQ(patient.trust, std::chrono::seconds(70));
    EXPECT_EQ(patient.prepare_services, std::chrono::seconds(300));
    EXPECT_EQ(patient.location_start, std::chrono::seconds(90));
    EXPECT_EQ(patient.location_clear, std::chrono::seconds(90));
    bridge.configure_timeouts(TimeoutProfile::Standard);
    EXPECT_EQ(bridge.current_timeouts(),
              (OperationTimeouts{std::chrono::seconds(35), std::chrono::seconds(35),
                                 std::chrono::seconds(150), std::chrono::seconds(45),
                                 std::chrono::seconds(30)}));
}

TEST_F(BridgeCoreTest, APassedVersionCheckIsRememberedOnlyForThatExecutable) {
    auto& bridge = make_bridge();
    ASSERT_TRUE(bridge.refresh().ok());
    ASSERT_TRUE(bridge.refresh().ok());
    EXPECT_EQ(version_checks(), 1u);

    // Another executable named by the variable is checked before it is used.
    const auto copy = sim_.path() / "copied-worker";
    std::filesystem::copy_file(simulator::executable_path(), copy);
    ::setenv("QUORVANE_SIDECAR", copy.c_str(), 1);
    ASSERT_TRUE(bridge.refresh().ok());
    EXPECT_EQ(version_checks(), 2u);
    ASSERT_TRUE(bridge.refresh().ok());
    EXPECT_EQ(version_checks(), 2u);

    // The same path with the file replaced is checked again.
    std::filesystem::remove(copy);
    std::filesystem::copy_file(simulator::executable_path(), copy);
    ASSERT_TRUE(bridge.refresh().ok());
    EXPECT_EQ(version_checks(), 3u);

    // A replaced file that reports another version is refused.
    scenario({{"version", {{"output", "9.9.9"}}}});
    std::filesystem::remove(copy);
    std::filesystem::copy_file(simulator::executable_path(), copy);
    auto refused = bridge.refresh();
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(summary(*refused),
              "error 0 The bundled Quorvane device backend failed its integrity check. "
              "(Detected backend version: 9.9.9)");
}

// A runner that answers the version check with a scripted outcome.
class ScriptedRunner final : public CommandExecutor {
  public:
    explicit ScriptedRunner(Result<ProcessOutput> answer) : answer_(std::move(answer)) {}
    Result<ProcessOutput> run_command(const CommandInvocation& invocation) override {
        last_invocation = invocation;
        ++runs;
        return answer_;
    }
    CommandInvocation last_invocation;
    int runs = 0;

  private:
    Result<ProcessOutput> answer_;
};

TEST_F(BridgeCoreTest, TheVersionCheckReadsTheTrimmedOutputAndTheExitStatus) {
    struct Case {
        const char* name;
        Result<ProcessOutput> answer;
        std::optional<BridgeError> expected;  // none: passes
    };
    const auto unsupported = [](std::string details) {
        return BridgeError(BridgeErrorCode::BridgeUnsupported,
                           "The bundled Quorvane device backend failed its integrity check.",
                           std::move(details));
    };
    const BridgeError runner_error(BridgeErrorCode::Timeout, "The command timed out.");
    std::vector<Case> cases;
    cases.push_back({"line feed", ProcessOutput{"10.3.0\n", "", true}, std::nullopt});
    cases.push_back({"blanks", ProcessOutput{" \t10.3.0  ", "noise", true}, std::nullopt});
    cases.push_back({"beta", ProcessOutput{"10.3.0-beta\n", "", true},
                     unsupported("Detected backend version: 10.3.0-beta")});
    cases.push_back({"exit status", ProcessOutput{"10.3.0", "", false},
                     unsupported("Detected backend version: 10.3.0")});
    cases.push_back({"only stderr", ProcessOutput{"  ", "  Traceback: boom \n", false},
                     unsupported("Traceback: boom")});
    cases.push_back({"nothing", ProcessOutput{"", "", false}, unsupported("")});
    cases.push_back({"runner fails", Result<ProcessOutput>(runner_error), runner_error});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<ScriptedRunner>(c.answer);
        PyMobileDeviceBridge bridge(data_dir_, std::nullopt, {},
                                    std::make_shared<WorkerSupervisor>(), runner);
        auto backend = bridge.resolve_backend();
        EXPECT_EQ(runner->last_invocation.program, simulator::executable_path());
        EXPECT_EQ(runner->last_invocation.args, Strings{"--version"});
        EXPECT_EQ(runner->last_invocation.timeout, std::chrono::seconds(45));
        if (!c.expected) {
            ASSERT_TRUE(backend.ok());
            EXPECT_EQ(std::get<Sidecar>(*backend).path, simulator::executable_path());
            ASSERT_TRUE(bridge.resolve_backend().ok());
            EXPECT_EQ(runner->runs, 1) << "a passed check is remembered";
        } else {
            ASSERT_FALSE(backend.ok());
            EXPECT_EQ(backend.error(), *c.expected);
            EXPECT_FALSE(bridge.resolve_backend().ok());
            EXPECT_EQ(runner->runs, 2) << "a failed check is not remembered";
        }
    }
}

TEST_F(BridgeCoreTest, ConcurrentFirstUsesRunOneVersionCheck) {
    scenario({{"version", {{"delay_ms", 200}}}});
    auto& bridge = make_bridge();
    std::vector<std::future<EnvironmentReport>> reports;
    for (int i = 0; i < 4; ++i) {
        reports.push_back(std::async(std::launch::async, [&] { return bridge.environment(); }));
    }
    for (auto& report : reports) {
        EXPECT_TRUE(report.get().all_ready);
    }
    EXPECT_EQ(version_checks(), 1u);
}

TEST_F(BridgeCoreTest, AMissingWorkerFailsTheRefreshAsAStatus) {
    ::unsetenv("QUORVANE_SIDECAR");
    auto& bridge = make_bridge();
    auto status = bridge.refresh();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(summary(*status),
              "error 0 The packaged Quorvane device backend is missing. Reinstall Quorvane from "
              "a trusted package.");
    auto prepare = bridge.prepare();
    ASSERT_FALSE(prepare.ok());
    EXPECT_EQ(prepare.error().code, BridgeErrorCode::BridgeMissing);
}

TEST_F(BridgeCoreTest, ProgressFromConcurrentOperationsIsAppliedOneAtATime) {
    // Statuses of a refresh and two environment probes, all with progress lines, interleave
    // on the state machine; every listener call sees a complete status of its own.
    scenario({{"faults",
               {{{"method", "discover"},
                 {"progress",
                  {{{"event", "device_detected"}, {"stage", "usbmux_lookup"}},
                   {{"event", "unknown_event"}, {"stage", "probe"}}}}}}}});
    auto& bridge = make_bridge();
    std::vector<std::future<void>> runs;
    runs.push_back(std::async(std::launch::async, [&] { (void)bridge.refresh(); }));
    for (int i = 0; i < 3; ++i) {
        runs.push_back(std::async(std::launch::async, [&] { (void)bridge.environment(); }));
    }
    for (auto& run : runs) {
        run.get();
    }
    EXPECT_EQ(bridge.snapshot(), recorder_.last());
    for (const DeviceStatus& seen : recorder_.statuses()) {
        EXPECT_FALSE(seen.message.empty());
    }
}

}  // namespace
}  // namespace quorvane::testing

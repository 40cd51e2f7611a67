// A scripted DeviceBridge: records each call, answers what the test set, and can run a hook
// inside an operation (to look at the coordinator while the operation is under way, or to hold
// it until the test lets it go).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/device_bridge.hpp"

namespace quorvane::testing_support {

inline DeviceStatus status_with_message(std::string message) {
    DeviceStatus status;
    status.phase = DevicePhase::Ready;
    status.message = std::move(message);
    return status;
}

inline EnvironmentReport report_for_platform(std::string platform) {
    EnvironmentReport report;
    report.platform = std::move(platform);
    report.all_ready = true;
    return report;
}

class FakeBridge : public DeviceBridge {
  public:
    // What the operations answer; set before the calls.
    Result<DeviceStatus> status_answer = status_with_message("fake status");
    EnvironmentReport environment_answer = report_for_platform("fake environment");
    Result<EnvironmentReport> repair_answer = report_for_platform("fake repair");
    Result<void> shutdown_answer;
    // Runs inside every operation, with the operation's name, before it answers.
    std::function<void(const std::string&)> during;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::optional<SimulationRequest> last_request() const {
        std::lock_guard lock(mutex_);
        return last_request_;
    }
    std::optional<TimeoutProfile> last_profile() const {
        std::lock_guard lock(mutex_);
        return last_profile_;
    }
    std::optional<bool> last_restore() const {
        std::lock_guard lock(mutex_);
        return last_restore_;
    }

    EnvironmentReport environment() override {
        enter("environment");
        return environment_answer;
    }
    Result<DeviceStatus> refresh() override { return status_call("refresh"); }
    Result<DeviceStatus> prepare() override { return status_call("prepare"); }
    Result<DeviceStatus> start_configured_simulation(SimulationRequest request) override {
        {
            std::lock_guard lock(mutex_);
            last_request_ = request;
        }
        return status_call("start_configured_simulation");
    }
    Result<DeviceStatus> pause_simulation() override { return status_call("pause_simulation"); }
    Result<DeviceStatus> resume_simulation() override { return status_call("resume_simulation"); }
    Result<DeviceStatus> stop_simulation() override { return status_call("stop_simulation"); }
    Result<DeviceStatus> stop_tunnel() override { return status_call("stop_tunnel"); }
    Result<DeviceStatus> reset_connection() override { return status_call("reset_connection"); }
    Result<EnvironmentReport> repair_setup() override {
        enter("repair_setup");
        return repair_answer;
    }
    void configure_timeouts(TimeoutProfile profile) override {
        {
            std::lock_guard lock(mutex_);
            last_profile_ = profile;
        }
        enter("configure_timeouts");
    }
    Result<void> shutdown(bool restore) override {
        {
            std::lock_guard lock(mutex_);
            last_restore_ = restore;
        }
        enter("shutdown");
        return shutdown_answer;
    }

  private:
    void enter(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(name);
        }
        if (during) {
            during(name);
        }
    }
    Result<DeviceStatus> status_call(const std::string& name) {
        enter(name);
        return status_answer;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<SimulationRequest> last_request_;
    std::optional<TimeoutProfile> last_profile_;
    std::optional<bool> last_restore_;
};

}  // namespace quorvane::testing_support

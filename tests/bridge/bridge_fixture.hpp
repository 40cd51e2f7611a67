// A PyMobileDeviceBridge over the simulated device worker, a temporary data directory and a
// listener that records every status it receives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/pymobiledevice.hpp"
#include "eventually.hpp"
#include "simulator_fixture.hpp"

namespace quorvane::testing {

using Json = nlohmann::ordered_json;
using quorvane::test::eventually;

// The status JSON with the parts that change on every run (the opaque device id, the start
// time) replaced by fixed texts, after checking their form.
inline std::string stable_json(const DeviceStatus& status) {
    Json out;
    to_json(out, status);
    if (out["device"].is_object()) {
        const std::string id = out["device"]["id"].get<std::string>();
        EXPECT_EQ(id.size(), 43u);
        EXPECT_TRUE(id.starts_with("device-")) << id;
        out["device"]["id"] = "<id>";
    }
    if (out["simulation"].is_object()) {
        EXPECT_EQ(out["simulation"]["startedAt"].get<std::string>().size(), 20u);
        out["simulation"]["startedAt"] = "<time>";
    }
    return out.dump();
}

// Phase, progress, message and technical details: what the user sees move.
inline std::string summary(const DeviceStatus& status) {
    std::string text = std::string(to_string(status.phase)) + " " +
                       std::to_string(status.progress) + " " + status.message;
    if (status.technical_details) {
        text += " (" + *status.technical_details + ")";
    }
    return text;
}

class StatusRecorder {
  public:
    void record(DeviceStatus status) {
        std::lock_guard lock(mutex_);
        statuses_.push_back(std::move(status));
    }
    std::vector<DeviceStatus> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const DeviceStatus& status : statuses()) {
            out.push_back(summary(status));
        }
        return out;
    }
    // The summaries recorded after the first `skip` ones.
    std::vector<std::string> summaries_after(std::size_t skip) const {
        auto all = summaries();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return statuses_.size();
    }
    DeviceStatus last() const {
        std::lock_guard lock(mutex_);
        return statuses_.back();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DeviceStatus> statuses_;
};

class BridgeTest : public ::testing::Test {
  protected:
    static constexpr const char* kUdid = "00008110-0012345678ABCDEF";
    static constexpr const char* kMaskedUdid = "000081\u2022\u2022\u2022\u2022\u2022\u2022CDEF";

    void SetUp() override {
        if (const char* home = std::getenv("HOME")) {
            saved_home_ = home;
        }
        sim_.export_environment();
        ::setenv("QUORVANE_SIDECAR", simulator::executable_path().c_str(), 1);
        data_dir_ = sim_.path() / "app-data";
    }
    void TearDown() override {
        bridge_.reset();  // kills a worker that is still held
        ::unsetenv("QUORVANE_SIDECAR");
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        }
    }

    // Replaces the bridge of the test (the old one goes first, with its worker).
    PyMobileDeviceBridge& make_bridge(
        std::optional<std::filesystem::path> packaged = std::nullopt) {
        bridge_.reset();
        bridge_ = std::make_unique<PyMobileDeviceBridge>(
            data_dir_, std::move(packaged),
            [this](DeviceStatus status) { recorder_.record(std::move(status)); });
        return *bridge_;
    }

    void scenario(const nlohmann::json& value) { sim_.write_scenario(value); }
    static nlohmann::json phones(nlohmann::json list) { return {{"phones", std::move(list)}}; }

    std::vector<std::string> methods() const { return sim_.methods(); }

    // Waits until the worker has read `count` requests of `method` (the simulator logs a request
    // as soon as it reads its line).
    void wait_for_request(const std::string& method, std::size_t count = 1) const {
        const bool seen = eventually([&] {
            return static_cast<std::size_t>(std::ranges::count(methods(), method)) >= count;
        });
        EXPECT_TRUE(seen) << "the worker never received " << method;
    }
    std::size_t version_checks() const { return sim_.log_events("version").size(); }

    // Marks the recovery marker as left by an earlier run.
    void leave_marker() { ASSERT_TRUE(RecoveryMarker(data_dir_).mark_required().ok()); }

    simulator::SimulatorDir sim_;
    std::filesystem::path data_dir_;
    StatusRecorder recorder_;
    std::unique_ptr<PyMobileDeviceBridge> bridge_;
    std::optional<std::string> saved_home_;
};

}  // namespace quorvane::testing

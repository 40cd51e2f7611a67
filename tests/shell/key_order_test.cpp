// Records reach the page with their fields in the order they were written: the exact bytes of a
// command's answer and of a status event.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "fake_bridge.hpp"
#include "lib.hpp"

namespace quorvane {
namespace {

using testing_support::FakeApp;
using testing_support::FakeBridge;

// A fake application that also records the text of the events emitted in their ordered form,
// as the page would receive it.
class OrderedFakeApp : public FakeApp {
  public:
    bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        ordered_.push_back({std::string(event), payload.dump()});
        return true;
    }
    std::vector<std::pair<std::string, std::string>> ordered() const {
        std::lock_guard lock(mutex_);
        return ordered_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> ordered_;
};

// A status with every field filled, so nested records and the optional tail are covered too.
DeviceStatus full_status() {
    DeviceStatus status;
    status.phase = DevicePhase::LocationActive;
    DeviceInfo device;
    device.id = "00008110-000A";
    device.name = "Test iPhone";
    device.model = "iPhone 13";
    device.product_type = "iPhone14,5";
    device.ios_version = "17.4";
    device.paired = true;
    device.unlocked = true;
    device.developer_mode = DeveloperModeState::Enabled;
    device.masked_udid = "0000...000A";
    status.device = device;
    status.tunnel = TunnelState::Running;
    status.developer_image = DeveloperImageState::Mounted;
    status.dvt = DvtState::Ready;
    ActiveSimulation simulation;
    simulation.latitude = 48.85;
    simulation.longitude = 2.35;
    simulation.label = "Paris";
    simulation.started_at = "2024-05-01T10:00:00Z";
    simulation.mode = SimulationMode::MicroRoute;
    simulation.center = Coordinates{48.85, 2.35};
    status.simulation = simulation;
    status.restore_required = true;
    status.progress = 100;
    status.message = "Location active";
    status.technical_details = "details";
    return status;
}

EnvironmentReport full_report() {
    EnvironmentReport report;
    report.platform = "linux";
    report.python_version = "3.12";
    report.checks.push_back({"worker", "Device worker", CheckStatus::Ready, "found", "Repair"});
    report.all_ready = true;
    return report;
}

struct Shell {
    std::shared_ptr<OrderedFakeApp> app = std::make_shared<OrderedFakeApp>();
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    StatusCallback forwarder;

    Shell() {
        app->add_window("main");
        setup(app, [&](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                       StatusCallback listener) {
            forwarder = listener;
            return bridge;
        });
    }
    ~Shell() { app->drop_tasks(); }

    // Runs one call of the page to its answer.
    std::optional<desktop::IpcAnswer> call(const std::string& command) {
        std::optional<desktop::IpcAnswer> answer;
        desktop::IpcRequest request;
        request.command = command;
        request.window_label = "main";
        request.responder =
            desktop::Responder([&](std::optional<desktop::IpcAnswer> a) { answer = std::move(a); });
        EXPECT_TRUE(dispatch(app, request));
        app->run_tasks();
        return answer;
    }
};

TEST(KeyOrder, CommandAnswersCarryTheRecordsTextAsWritten) {
    struct Case {
        std::string command;
        std::string text;
    };
    const std::string status = to_json_text(full_status());
    const std::string report = to_json_text(full_report());
    ASSERT_TRUE(status.starts_with(R"({"phase":"locationActive","device":{"id":)")) << status;
    const std::vector<Case> cases = {
        {"refresh_device", status},     {"prepare_device", status}, {"stop_simulation", status},
        {"environment_report", report}, {"repair_setup", report},
    };
    Shell shell;
    shell.bridge->status_answer = full_status();
    shell.bridge->environment_answer = full_report();
    shell.bridge->repair_answer = full_report();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = shell.call(c.command);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->ok) << answer->error;
        EXPECT_EQ(answer->json_text, c.text);
    }
}

TEST(KeyOrder, StatusEventsCarryTheStatusTextAsWritten) {
    Shell shell;
    DeviceStatus without_details = full_status();
    without_details.technical_details.reset();
    for (const DeviceStatus& status : {full_status(), without_details}) {
        shell.forwarder(status);
        auto ordered = shell.app->ordered();
        ASSERT_FALSE(ordered.empty()) << "the status did not go out in the ordered form";
        auto last = ordered.back();
        EXPECT_EQ(last.first, "quorvane://status");
        EXPECT_EQ(last.second, to_json_text(status));
    }
    EXPECT_TRUE(shell.app->emitted().empty()) << "a status went out in the sorted form";
}

}  // namespace
}  // namespace quorvane

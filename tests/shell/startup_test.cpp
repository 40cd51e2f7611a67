// Start-up with the worker-driven bridge: the recovery marker decides the first status, which
// reaches the coordinator before setup returns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_app.hpp"
#include "lib.hpp"
#include "recovery.hpp"

namespace quorvane {
namespace {

using testing_support::Emitted;
using testing_support::FakeApp;

class Startup : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvane-startup-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        app_->set_data_dir(dir_);
        app_->add_window("main");
    }
    void TearDown() override {
        app_->drop_tasks();
        std::filesystem::remove_all(dir_);
    }

    bool exit_request() {
        bool held = false;
        desktop::RunEvent event;
        event.kind = desktop::RunEventKind::ExitRequested;
        event.hold_ = &held;
        on_run_event(app_, event);
        return held;
    }

    std::filesystem::path dir_;
    std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

TEST_F(Startup, ARecoveryMarkerMakesTheFirstStatusRequireARestore) {
    std::ofstream(dir_ / std::string(RecoveryMarker::kFileName)) << RecoveryMarker::kContent;
    setup(app_, make_worker_bridge);

    auto state = app_->state<BackendState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->coordinator->restore_required());
    auto first = app_->emitted().at(0);
    EXPECT_EQ(first.event, "quorvane://status");
    EXPECT_EQ(first.payload["phase"], "error");
    EXPECT_EQ(first.payload["restoreRequired"], true);
    EXPECT_EQ(first.payload["message"],
              "Quorvane was interrupted while a simulated location may have been active.");

    // An exit before any device check asks the page; nothing is shut down.
    EXPECT_TRUE(exit_request());
    EXPECT_EQ(app_->quit_events(), (std::vector<Emitted>{{"quorvane://quit-requested", nullptr}}));
    EXPECT_EQ(app_->queued_tasks(), 0u);
}

TEST_F(Startup, WithoutAMarkerTheFirstStatusWaitsForAPhone) {
    setup(app_, make_worker_bridge);

    auto state = app_->state<BackendState>();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->coordinator->restore_required());
    EXPECT_FALSE(state->coordinator->state().device_busy);
    auto first = app_->emitted().at(0);
    EXPECT_EQ(first.payload["phase"], "noDevice");
    EXPECT_EQ(first.payload["message"], "Connect an unlocked iPhone with a USB cable.");
    EXPECT_FALSE(std::filesystem::exists(dir_ / std::string(RecoveryMarker::kFileName)));
}

}  // namespace
}  // namespace quorvane

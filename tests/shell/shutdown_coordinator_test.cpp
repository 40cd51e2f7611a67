#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shutdown.hpp"

namespace quorvane {
namespace {

// What stands on the coordinator before the three grants are probed.
struct Situation {
    std::string name;
    bool device_operation = false;
    bool shutdown = false;
    bool update_install = false;
    bool restore_required = false;
    bool device_busy = false;
    bool exit_approved = false;
};

struct GrantCase {
    Situation situation;
    bool device_granted;
    bool shutdown_granted;
    bool update_granted;
};

// Holds the leases of a situation for as long as it is probed.
struct Held {
    std::vector<NativeOperationLease> leases;
};

Held arrange(ShutdownCoordinator& coordinator, const Situation& s) {
    Held held;
    if (s.device_operation) {
        held.leases.push_back(*coordinator.begin_device_operation());
    }
    if (s.shutdown) {
        held.leases.push_back(*coordinator.begin_shutdown());
    }
    if (s.update_install) {
        held.leases.push_back(*coordinator.begin_update_install());
    }
    coordinator.record_status(s.restore_required, s.device_busy);
    if (s.exit_approved) {
        coordinator.approve_exit();
    }
    return held;
}

void PrintTo(const GrantCase& c, std::ostream* out) {
    *out << c.situation.name;
}

class GrantTable : public testing::TestWithParam<GrantCase> {};

TEST_P(GrantTable, GrantsAndRefusals) {
    const GrantCase& c = GetParam();
    auto coordinator = ShutdownCoordinator::create();
    Held held = arrange(*coordinator, c.situation);

    // Each probe's lease is dropped at once, so the probes do not disturb each other.
    EXPECT_EQ(coordinator->begin_device_operation().has_value(), c.device_granted);
    EXPECT_EQ(coordinator->begin_shutdown().has_value(), c.shutdown_granted);
    EXPECT_EQ(coordinator->begin_update_install().has_value(), c.update_granted);
}

INSTANTIATE_TEST_SUITE_P(
    Coordinator, GrantTable,
    testing::Values(
        GrantCase{{"idle"}, true, true, true},
        GrantCase{{"deviceOperationRunning", true}, true, true, false},
        GrantCase{{"shutdownHeld", false, true}, false, false, false},
        GrantCase{{"updateInstallHeld", false, false, true}, false, false, false},
        GrantCase{{"restoreRequired", false, false, false, true}, true, true, false},
        GrantCase{{"deviceBusy", false, false, false, false, true}, true, true, false},
        GrantCase{{"exitApproved", false, false, false, false, false, true}, false, false, false}),
    [](const testing::TestParamInfo<GrantCase>& info) { return info.param.situation.name; });

TEST(Coordinator, LeaseIdsCountUpAcrossKindsAndAreNeverReused) {
    auto coordinator = ShutdownCoordinator::create();
    {
        auto shutdown = coordinator->begin_shutdown();
        ASSERT_TRUE(shutdown);
        EXPECT_EQ(shutdown->id(), 1u);
        EXPECT_EQ(shutdown->kind(), NativeOperationKind::Shutdown);
    }
    auto first = coordinator->begin_device_operation();
    auto second = coordinator->begin_device_operation();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id(), 2u);
    EXPECT_EQ(second->id(), 3u);
    first.reset();
    second.reset();
    auto update = coordinator->begin_update_install();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->id(), 4u);
    EXPECT_EQ(update->kind(), NativeOperationKind::UpdateInstall);
    EXPECT_EQ(coordinator->state().next_lease_id, 4u);
}

TEST(Coordinator, RefusedGrantsChangeNothing) {
    auto coordinator = ShutdownCoordinator::create();
    auto shutdown = coordinator->begin_shutdown();
    EXPECT_FALSE(coordinator->begin_device_operation());
    EXPECT_FALSE(coordinator->begin_update_install());
    NativeOperationState state = coordinator->state();
    EXPECT_EQ(state.next_lease_id, 1u);
    EXPECT_TRUE(state.device_operations.empty());
    EXPECT_FALSE(state.update_install_lease);
}

TEST(Coordinator, DeviceLeasesReleaseInAnyOrderKeepingTheRest) {
    auto coordinator = ShutdownCoordinator::create();
    auto a = coordinator->begin_device_operation();
    auto b = coordinator->begin_device_operation();
    auto c = coordinator->begin_device_operation();
    EXPECT_EQ(coordinator->state().device_operations, (std::vector<std::uint64_t>{1, 2, 3}));
    b.reset();
    EXPECT_EQ(coordinator->state().device_operations, (std::vector<std::uint64_t>{1, 3}));
    a.reset();
    EXPECT_EQ(coordinator->state().device_operations, (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(coordinator->begin_update_install());
    c.reset();
    EXPECT_TRUE(coordinator->state().device_operations.empty());
    EXPECT_TRUE(coordinator->begin_update_install());
}

TEST(Coordinator, AMovedLeaseIsReleasedOnceByItsLastHolder) {
    auto coordinator = ShutdownCoordinator::create();
    auto granted = coordinator->begin_shutdown();
    NativeOperationLease holder = std::move(*granted);
    granted.reset();  // the moved-from lease releases nothing
    EXPECT_EQ(coordinator->state().shutdown_lease, std::optional<std::uint64_t>(1));
    EXPECT_FALSE(coordinator->begin_shutdown());
    { NativeOperationLease last = std::move(holder); }
    EXPECT_FALSE(coordinator->state().shutdown_lease);
    EXPECT_TRUE(coordinator->begin_shutdown());
}

TEST(Coordinator, MoveAssignmentReleasesTheOverwrittenLease) {
    auto coordinator = ShutdownCoordinator::create();
    auto first = coordinator->begin_device_operation();
    auto second = coordinator->begin_device_operation();
    *first = std::move(*second);
    EXPECT_EQ(coordinator->state().device_operations, (std::vector<std::uint64_t>{2}));
    first.reset();
    second.reset();
    EXPECT_TRUE(coordinator->state().device_operations.empty());
}

TEST(Coordinator, LeasesKeepTheCoordinatorAlive) {
    std::optional<NativeOperationLease> lease;
    std::weak_ptr<ShutdownCoordinator> watch;
    {
        auto coordinator = ShutdownCoordinator::create();
        watch = coordinator;
        lease = coordinator->begin_device_operation();
    }
    EXPECT_FALSE(watch.expired());
    lease.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(Coordinator, OnlyTheCurrentUpdateLeaseIsSafeToInstall) {
    auto coordinator = ShutdownCoordinator::create();
    {
        auto device = coordinator->begin_device_operation();
        EXPECT_FALSE(device->update_install_is_safe());
        EXPECT_FALSE(device->authorize_update_restart());
    }
    {
        auto shutdown = coordinator->begin_shutdown();
        EXPECT_FALSE(shutdown->update_install_is_safe());
        EXPECT_FALSE(shutdown->authorize_update_restart());
    }
    EXPECT_FALSE(coordinator->state().restart_authorized);

    auto update = coordinator->begin_update_install();
    EXPECT_TRUE(update->update_install_is_safe());
    coordinator->record_status(true, false);
    EXPECT_FALSE(update->update_install_is_safe());
    EXPECT_FALSE(update->authorize_update_restart());
    coordinator->record_status(false, true);
    EXPECT_FALSE(update->update_install_is_safe());
    coordinator->record_status(false, false);
    EXPECT_TRUE(update->update_install_is_safe());
}

TEST(Coordinator, UpdateRestartPassesOnlyWhileTheAuthorizedInstallHoldsItsLease) {
    auto coordinator = ShutdownCoordinator::create();
    auto update = coordinator->begin_update_install();
    EXPECT_FALSE(coordinator->update_restart_authorized()) << "not yet authorized";
    EXPECT_TRUE(update->authorize_update_restart());
    EXPECT_TRUE(coordinator->update_restart_authorized());

    coordinator->record_status(true, false);
    EXPECT_FALSE(coordinator->update_restart_authorized()) << "a restore became pending";
    coordinator->record_status(false, true);
    EXPECT_FALSE(coordinator->update_restart_authorized()) << "the device became busy";
    coordinator->record_status(false, false);
    EXPECT_TRUE(coordinator->update_restart_authorized());

    // The exit approval does not enter this test.
    coordinator->approve_exit();
    EXPECT_TRUE(coordinator->update_restart_authorized());

    update.reset();
    EXPECT_FALSE(coordinator->update_restart_authorized()) << "released with its lease";
    EXPECT_FALSE(coordinator->state().restart_authorized);
}

TEST(Coordinator, AFreshInstallMustBeAuthorizedAgain) {
    auto coordinator = ShutdownCoordinator::create();
    coordinator->begin_update_install()->authorize_update_restart();
    auto again = coordinator->begin_update_install();
    ASSERT_TRUE(again);
    EXPECT_FALSE(coordinator->update_restart_authorized());
}

TEST(Coordinator, ExitApprovalIsFinal) {
    auto coordinator = ShutdownCoordinator::create();
    {
        auto shutdown = coordinator->begin_shutdown();
        coordinator->approve_exit();
    }
    EXPECT_TRUE(coordinator->exit_approved());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(coordinator->begin_device_operation());
        EXPECT_FALSE(coordinator->begin_shutdown());
        EXPECT_FALSE(coordinator->begin_update_install());
    }
}

TEST(Coordinator, TheLatestStatusDecidesTheMirroredFacts) {
    auto coordinator = ShutdownCoordinator::create();
    coordinator->record_status(true, true);
    EXPECT_TRUE(coordinator->restore_required());
    EXPECT_TRUE(coordinator->state().device_busy);
    coordinator->record_status(false, false);
    EXPECT_FALSE(coordinator->restore_required());
    EXPECT_FALSE(coordinator->state().device_busy);
}

TEST(Coordinator, FlagsStartClearAndSkipRestoreSticks) {
    auto coordinator = ShutdownCoordinator::create();
    EXPECT_FALSE(coordinator->skip_restore_on_quit());
    EXPECT_FALSE(coordinator->quit_in_progress());
    EXPECT_FALSE(coordinator->exit_approved());
    coordinator->set_skip_restore_on_quit();
    coordinator->set_skip_restore_on_quit();
    EXPECT_TRUE(coordinator->skip_restore_on_quit());

    EXPECT_TRUE(coordinator->try_begin_quit());
    EXPECT_FALSE(coordinator->try_begin_quit());
    coordinator->end_quit();
    EXPECT_TRUE(coordinator->try_begin_quit());
}

TEST(CoordinatorConcurrency, OneQuitStartsAmongManyExitRequests) {
    auto coordinator = ShutdownCoordinator::create();
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (coordinator->try_begin_quit()) {
                started.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(started.load(), 1);
}

TEST(CoordinatorConcurrency, ConcurrentGrantsGetDistinctIdsAndReleaseCleanly) {
    auto coordinator = ShutdownCoordinator::create();
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::atomic<bool> exclusive_violated{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::optional<NativeOperationLease> lease;
                switch ((t + r) % 3) {
                    case 0:
                        lease = coordinator->begin_device_operation();
                        break;
                    case 1:
                        lease = coordinator->begin_shutdown();
                        break;
                    default:
                        lease = coordinator->begin_update_install();
                        break;
                }
                coordinator->record_status(false, r % 7 == 0);
                if (lease) {
                    seen[t].push_back(lease->id());
                    NativeOperationState s = coordinator->state();
                    if (s.shutdown_lease && s.update_install_lease) {
                        exclusive_violated = true;
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::uint64_t> ids;
    std::size_t total = 0;
    for (const auto& ids_of_thread : seen) {
        ids.insert(ids_of_thread.begin(), ids_of_thread.end());
        total += ids_of_thread.size();
    }
    EXPECT_EQ(ids.size(), total);
    EXPECT_FALSE(exclusive_violated);
    NativeOperationState s = coordinator->state();
    EXPECT_FALSE(s.shutdown_lease);
    EXPECT_FALSE(s.update_install_lease);
    EXPECT_TRUE(s.device_operations.empty());
    EXPECT_EQ(s.next_lease_id, total);
}

}  // namespace
}  // namespace quorvane

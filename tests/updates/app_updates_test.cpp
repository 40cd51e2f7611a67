#include "app_updates.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <typeindex>

#include "commands.hpp"
#include "desktop/ipc.hpp"
#include "eventually.hpp"
#include "../shell/fake_bridge.hpp"
#include "fake_facility.hpp"
#include "lib.hpp"
#include "redaction.hpp"
#include "simulator_fixture.hpp"

namespace quorvane {
namespace {

using nlohmann::json;
using testing_support::FakeFacility;

constexpr std::uint32_t kChannelId = 7;
const json kOnEvent = {{"onEvent", "__quorvane_channel__:7"}};

desktop::UpdateInfo offered(std::string version) {
    desktop::UpdateInfo info;
    info.version = std::move(version);
    info.current_version = "0.4.0";
    info.notes = "Fixes";
    info.date = desktop::ReleaseDate{2025, 1, 31, 9, 30, 0, 500'000'000, 3600};
    return info;
}

// The exact text of each message as it crosses the channel: `event` first, then `data`.
std::string started(std::optional<std::uint64_t> length) {
    return R"({"event":"Started","data":{"contentLength":)" +
           (length ? std::to_string(*length) : "null") + "}}";
}
std::string progress(std::uint64_t length) {
    return R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(length) + "}}";
}
const std::string kFinished = R"({"event":"Finished"})";

// What an install answers once its restart returned: in the application a restart that passes
// never returns, so this is also the answer of a refused one.
const UpdateAnswer kInstalled = UpdateAnswer::value(R"({"installedVersion":"0.5.0"})");

struct Fixture {
    std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
    std::shared_ptr<ShutdownCoordinator> coordinator = ShutdownCoordinator::create();
    std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
    bool channel_open = true;
    int restarts = 0;
    bool authorized_at_restart = false;
    bool bridge_stops = true;               // what stopping the device bridge answers
    bool lease_held_at_bridge_stop = false;
    std::vector<std::string> steps;         // "stop bridge" and "restart", in order
    std::vector<std::string> told;          // the quit errors told to the page

    UpdateCall call() {
        UpdateCall call;
        call.pending = pending;
        call.make_updater = facility->factory();
        call.read_on_event = [this](const json& args) -> desktop::DesktopResult<ChannelSend> {
            desktop::IpcRequest request;
            request.command = "install_app_update";
            request.args = args;
            request.channels.emplace(
                kChannelId,
                desktop::Channel(kChannelId, [this](const nlohmann::ordered_json& message) {
                    std::lock_guard lock(mutex);
                    sent.push_back(message.dump());
                    return channel_open;
                }));
            auto channel = desktop::read_channel(request, "onEvent");
            if (!channel.ok())
                return channel.error();
            return ChannelSend([channel = channel.value()](const nlohmann::ordered_json& message) {
                return channel.send(message);
            });
        };
        call.stop_device_bridge = [this] {
            steps.push_back("stop bridge");
            lease_held_at_bridge_stop = install_lease_held();
            return bridge_stops;
        };
        call.restart = [this] {
            steps.push_back("restart");
            ++restarts;
            authorized_at_restart = coordinator->update_restart_authorized();
        };
        call.tell_quit_error = [this](std::string text) { told.push_back(std::move(text)); };
        return call;
    }

    UpdateAnswer check() { return check_for_app_update(call()); }
    UpdateAnswer install(const json& args = kOnEvent) {
        return install_app_update(args, *coordinator, call());
    }

    // Puts an update of this version into the slot the way a check does.
    void remember(std::string version) {
        auto saved = facility->script.offered;
        facility->script.offered = offered(std::move(version));
        ASSERT_TRUE(check().ok);
        facility->script.offered = saved;
    }
    // The version the slot holds; "" when empty, "broken" when the mutex is broken.
    std::string slot() {
        std::string version;
        bool usable = pending->with_slot(
            [&](PendingUpdate::Handle& handle) { version = handle ? handle->info().version : ""; });
        return usable ? version : "broken";
    }
    void break_slot() {
        try {
            pending->with_slot([](PendingUpdate::Handle&) { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
        }
        ASSERT_TRUE(pending->broken());
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        return sent;
    }
    bool install_lease_held() const {
        return coordinator->state().update_install_lease.has_value();
    }

    std::mutex mutex;
    std::vector<std::string> sent;  // each message as compact JSON
};

// ---------------------------------------------------------------------------------------------
// The texts and messages.

TEST(UpdateMetadata, IsWrittenCompactlyInItsKeyOrder) {
    EXPECT_EQ(UpdateMetadata::of(offered("0.5.0")).to_json_text(),
              R"({"version":"0.5.0","currentVersion":"0.4.0","body":"Fixes",)"
              R"("date":"2025-01-31 9:30:00.5 +01:00:00"})");
    desktop::UpdateInfo bare;
    bare.version = "1.0.0";
    bare.current_version = "0.4.0";
    EXPECT_EQ(UpdateMetadata::of(bare).to_json_text(),
              R"({"version":"1.0.0","currentVersion":"0.4.0","body":null,"date":null})");
}

TEST(UpdateDate, FollowsTheFixedFormat) {
    struct Case {
        desktop::ReleaseDate date;
        std::string text;
    };
    const Case cases[] = {
        {{2025, 1, 31, 9, 30, 0, 500'000'000, 3600}, "2025-01-31 9:30:00.5 +01:00:00"},
        {{2024, 12, 5, 0, 0, 7, 0, 0}, "2024-12-05 0:00:07.0 +00:00:00"},
        {{2024, 2, 29, 23, 59, 59, 123'456'789, -(5 * 3600 + 30 * 60)},
         "2024-02-29 23:59:59.123456789 -05:30:00"},
        {{2000, 10, 1, 12, 1, 2, 1, 45}, "2000-10-01 12:01:02.000000001 +00:00:45"},
        {{1999, 7, 4, 10, 0, 0, 120'000'000, -1}, "1999-07-04 10:00:00.12 -00:00:01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_update_date(c.date), c.text);
}

TEST(DownloadEvent, EachVariantHasItsMessage) {
    EXPECT_EQ(DownloadEvent::started(1234).to_json().dump(),
              R"({"event":"Started","data":{"contentLength":1234}})");
    EXPECT_EQ(DownloadEvent::started(std::nullopt).to_json().dump(),
              R"({"event":"Started","data":{"contentLength":null}})");
    EXPECT_EQ(DownloadEvent::started(UINT64_MAX).to_json().dump(),
              R"({"event":"Started","data":{"contentLength":18446744073709551615}})");
    EXPECT_EQ(DownloadEvent::progress(65536).to_json().dump(),
              R"({"event":"Progress","data":{"chunkLength":65536}})");
    EXPECT_EQ(DownloadEvent::finished().to_json().dump(), R"({"event":"Finished"})");
}

class UpdateErrorEnvironment : public testing::Test {
  protected:
    void SetUp() override {
        save("HOME");
        save("USERPROFILE");
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void save(const std::string& name) {
        const char* value = getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(UpdateErrorEnvironment, HidesTheHomeDirectoryAfterTheContext) {
    setenv("HOME", "/home/ada", 1);
    setenv("USERPROFILE", "/Users/other", 1);
    EXPECT_EQ(update_error(kUpdateInstallContext, {"cannot write /home/ada/Apps/quorvane"}),
              "The signed update could not be installed: cannot write <home>/Apps/quorvane");

    unsetenv("HOME");
    EXPECT_EQ(update_error(kUpdateCheckContext, {"/Users/other/feed.json is missing"}),
              "Quorvane could not check the HTTPS update feed: <home>/feed.json is missing");

    unsetenv("USERPROFILE");
    EXPECT_EQ(update_error(kUpdateDownloadContext, {"/home/ada/x failed"}),
              "The signed update could not be downloaded: /home/ada/x failed");
}

TEST_F(UpdateErrorEnvironment, IsCutToTheRedactorsLength) {
    unsetenv("HOME");
    unsetenv("USERPROFILE");
    std::string text = update_error(kUpdaterInitContext, {std::string(5000, 'x')});
    EXPECT_EQ(text.size(), Redactor::kMaxCharacters);
    EXPECT_TRUE(text.starts_with("Quorvane could not initialize its updater: xxx"));
}

// ---------------------------------------------------------------------------------------------
// check_for_app_update.

TEST(CheckForAppUpdate, AnswersAndRemembersEachOutcome) {
    struct Case {
        std::string name;
        std::function<void(testing_support::FacilityScript&)> script;
        UpdateAnswer answer;
        std::string slot_after;  // the slot held "0.4.9" before the check
    };
    const std::vector<Case> cases = {
        {"offered", [](auto& s) { s.offered = offered("0.5.0"); },
         UpdateAnswer::value(UpdateMetadata::of(offered("0.5.0")).to_json_text()), "0.5.0"},
        {"nothing newer forgets the earlier find", [](auto&) {}, UpdateAnswer::value("null"), ""},
        {"updater cannot be built",
         [](auto& s) { s.build_error = "The update public key is not base64 text."; },
         UpdateAnswer::error("Quorvane could not initialize its updater: The update public key "
                             "is not base64 text."),
         "0.4.9"},
        {"feed check fails", [](auto& s) { s.check_error = "Timeout was reached"; },
         UpdateAnswer::error("Quorvane could not check the HTTPS update feed: Timeout was reached"),
         "0.4.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.remember("0.4.9");
        c.script(f.facility->script);
        EXPECT_EQ(f.check(), c.answer);
        EXPECT_EQ(f.slot(), c.slot_after);
        EXPECT_EQ(f.facility->live_handles(), c.slot_after.empty() ? 0 : 1);
    }
}

TEST(CheckForAppUpdate, BuildsANewUpdaterForEveryCheck) {
    Fixture f;
    f.facility->script.offered = offered("0.5.0");
    ASSERT_TRUE(f.check().ok);
    ASSERT_TRUE(f.check().ok);
    EXPECT_EQ(f.facility->log(), (std::vector<std::string>{"build", "check", "build", "check"}));
    EXPECT_EQ(f.facility->live_handles(), 1) << "the second find replaced the first";
}

TEST(CheckForAppUpdate, ABrokenSlotAnswersUnavailableAndDropsTheFind) {
    Fixture f;
    f.break_slot();
    f.facility->script.offered = offered("0.5.0");
    EXPECT_EQ(f.check(), UpdateAnswer::error(kUpdaterStateUnavailable));
    EXPECT_EQ(f.facility->live_handles(), 0);
    EXPECT_EQ(f.slot(), "broken") << "never used again";
}

// ---------------------------------------------------------------------------------------------
// install_app_update: before the lease.

TEST(InstallAppUpdate, ArgumentErrorsComeBeforeAnyLease) {
    struct Case {
        json args;
        std::string answer;
    };
    const Case cases[] = {
        {json::object(),
         "invalid args `onEvent` for command `install_app_update`: command install_app_update "
         "missing required key onEvent"},
        {{{"onEvent", 7}},
         "invalid args `onEvent` for command `install_app_update`: invalid type: number, "
         "expected a string"},
        {{{"onEvent", "__quorvane_channel__:8"}},
         "invalid args `onEvent` for command `install_app_update`: invalid channel value "
         "`\"__quorvane_channel__:8\"`, expected a string in the form `__quorvane_channel__:ID` "
         "naming a channel passed with this call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        Fixture f;
        f.remember("0.5.0");
        EXPECT_EQ(f.install(c.args), UpdateAnswer::error(c.answer));
        EXPECT_EQ(f.coordinator->state().next_lease_id, 0u) << "no lease was asked for";
        EXPECT_EQ(f.slot(), "0.5.0");
    }
}

TEST(InstallAppUpdate, IsRefusedWhileAnythingStandsInTheWay) {
    struct Case {
        std::string name;
        std::function<std::optional<NativeOperationLease>(ShutdownCoordinator&)> arrange;
    };
    const std::vector<Case> cases = {
        {"restore required",
         [](ShutdownCoordinator& c) {
             c.record_status(true, false);
             return std::nullopt;
         }},
        {"busy phase",
         [](ShutdownCoordinator& c) {
             c.record_status(false, true);
             return std::nullopt;
         }},
        {"device operation", [](ShutdownCoordinator& c) { return c.begin_device_operation(); }},
        {"shutdown", [](ShutdownCoordinator& c) { return c.begin_shutdown(); }},
        {"another install", [](ShutdownCoordinator& c) { return c.begin_update_install(); }},
        {"exit approved",
         [](ShutdownCoordinator& c) {
             c.approve_exit();
             return std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.remember("0.5.0");
        auto held = c.arrange(*f.coordinator);
        const NativeOperationState before = f.coordinator->state();
        EXPECT_EQ(f.install(), UpdateAnswer::error(kUpdateInstallRefusal));
        EXPECT_EQ(f.slot(), "0.5.0") << "the remembered update stays";
        EXPECT_TRUE(f.messages().empty());
        EXPECT_EQ(f.facility->log(), (std::vector<std::string>{"build", "check"}));
        EXPECT_EQ(f.coordinator->state().update_install_lease, before.update_install_lease);
    }
}

// ---------------------------------------------------------------------------------------------
// install_app_update: success.

TEST(InstallAppUpdate, SendsProgressInstallsAndRestartsWithoutAnswering) {
    Fixture f;
    f.remember("0.5.0");
    f.facility->script.chunks = {3, 5};
    f.facility->script.content_length = 8;
    bool held_during_download = false;
    f.facility->script.during_download = [&] { held_during_download = f.install_lease_held(); };

    EXPECT_EQ(f.install(), kInstalled);

    EXPECT_EQ(f.messages(),
              (std::vector<std::string>{started(8), progress(3), progress(5), kFinished}));
    EXPECT_EQ(f.facility->log(), (std::vector<std::string>{"build", "check", "download 0.5.0",
                                                           "install 0.5.0 (8 bytes)"}));
    EXPECT_TRUE(held_during_download);
    EXPECT_EQ(f.steps, (std::vector<std::string>{"stop bridge", "restart"}))
        << "the worker is stopped before the process is replaced";
    EXPECT_TRUE(f.lease_held_at_bridge_stop) << "no device command can start a worker again";
    EXPECT_EQ(f.restarts, 1);
    EXPECT_TRUE(f.authorized_at_restart) << "the exit request of the restart passes";
    EXPECT_FALSE(f.install_lease_held()) << "released once the restart returns";
    EXPECT_FALSE(f.coordinator->update_restart_authorized());
    EXPECT_EQ(f.slot(), "");
    EXPECT_EQ(f.facility->live_handles(), 0);
}

TEST(InstallAppUpdate, StartedCarriesTheAnnouncedSizeAndComesOnlyWithAChunk) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> chunks;
        std::optional<std::uint64_t> content_length;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"no size announced",
         {4, 4, 1},
         std::nullopt,
         {started(std::nullopt), progress(4), progress(4), progress(1), kFinished}},
        {"one chunk", {10}, 10, {started(10), progress(10), kFinished}},
        {"no chunk at all", {}, 0, {kFinished}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.remember("0.5.0");
        f.facility->script.chunks = c.chunks;
        f.facility->script.content_length = c.content_length;
        EXPECT_EQ(f.install(), kInstalled);
        EXPECT_EQ(f.messages(), c.messages);
    }
}

TEST(InstallAppUpdate, APageThatStoppedListeningDoesNotStopTheInstall) {
    Fixture f;
    f.remember("0.5.0");
    f.channel_open = false;
    f.facility->script.chunks = {1, 2};
    EXPECT_EQ(f.install(), kInstalled);
    EXPECT_EQ(f.messages().size(), 4u);
    EXPECT_EQ(f.restarts, 1);
}

// ---------------------------------------------------------------------------------------------
// install_app_update: failures after the lease.

TEST(InstallAppUpdate, EachFailureAnswersReleasesTheLeaseAndLeavesTheSlotAsDocumented) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> arrange;
        UpdateAnswer answer;
        std::string slot_after;
        std::vector<std::string> messages;
        bool installed = false;
    };
    const std::vector<Case> cases = {
        {"nothing remembered",
         [](Fixture&) {},
         UpdateAnswer::error(kCheckBeforeInstalling),
         "",
         {}},
        {"broken slot",
         [](Fixture& f) { f.break_slot(); },
         UpdateAnswer::error(kUpdaterStateUnavailable),
         "broken",
         {}},
        {"download fails",
         [](Fixture& f) {
             f.remember("0.5.0");
             f.facility->script.download_error = "Could not connect to server";
         },
         UpdateAnswer::error(
             "The signed update could not be downloaded: Could not connect to server"),
         "",
         {started(6), progress(6)}},
        {"a busy status arrives during the download",
         [](Fixture& f) {
             f.remember("0.5.0");
             f.facility->script.during_download = [&f] {
                 f.coordinator->record_status(false, true);
             };
         },
         UpdateAnswer::error(kUpdateInstallRefusal),
         "0.5.0",
         {started(6), progress(6)}},
        {"a restore becomes required during the download",
         [](Fixture& f) {
             f.remember("0.5.0");
             f.facility->script.during_download = [&f] {
                 f.coordinator->record_status(true, false);
             };
         },
         UpdateAnswer::error(kUpdateInstallRefusal),
         "0.5.0",
         {started(6), progress(6)}},
        {"unsafe after a check stored another update",
         [](Fixture& f) {
             f.remember("0.5.0");
             f.facility->script.during_download = [&f] {
                 f.remember("0.6.0");
                 f.coordinator->record_status(false, true);
             };
         },
         UpdateAnswer::error(kUpdateInstallRefusal),
         "0.5.0",
         {started(6), progress(6)}},
        {"unsafe and the slot broke meanwhile",
         [](Fixture& f) {
             f.remember("0.5.0");
             f.facility->script.during_download = [&f] {
                 f.break_slot();
                 f.coordinator->record_status(false, true);
             };
         },
         UpdateAnswer::error(kUpdaterStateUnavailable),
         "broken",
         {started(6), progress(6)}},
        {"installation fails",
         [](Fixture& f) {
             f.remember("0.5.0");
             f.facility->script.install_error = "No space left on device";
         },
         UpdateAnswer::error("The signed update could not be installed: No space left on device"),
         "",
         {started(6), progress(6), kFinished},
         true},
        {"restart no longer authorized after the install",
         [](Fixture& f) {
             f.remember("0.5.0");
             f.facility->script.during_install = [&f] {
                 f.coordinator->record_status(true, false);
             };
         },
         kInstalled,
         "",
         {started(6), progress(6), kFinished},
         true},
        {"the device bridge cannot be stopped",
         [](Fixture& f) {
             f.remember("0.5.0");
             f.bridge_stops = false;
         },
         kInstalled,
         "",
         {started(6), progress(6), kFinished},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.facility->script.chunks = {6};
        f.facility->script.content_length = 6;
        c.arrange(f);

        EXPECT_EQ(f.install(), c.answer);

        EXPECT_EQ(f.slot(), c.slot_after);
        EXPECT_EQ(f.messages(), c.messages);
        auto log = f.facility->log();
        EXPECT_EQ(std::count(log.begin(), log.end(), "install 0.5.0 (6 bytes)"),
                  c.installed ? 1 : 0);
        EXPECT_EQ(f.restarts, 0);
        EXPECT_FALSE(f.install_lease_held());
        EXPECT_FALSE(f.coordinator->update_restart_authorized());
        EXPECT_EQ(f.facility->live_handles(), c.slot_after.starts_with("0.") ? 1 : 0)
            << "only a handle in the slot survives";
    }
}

TEST(InstallAppUpdate, AnInstalledVersionIsNeverOfferedAgain) {
    struct Case {
        std::string offered;
        bool offered_again;
    };
    const Case cases[] = {
        {"0.5.0", false},
        {"0.5.0+build.7", false},
        {"0.5.0-rc.1", false},
        {"0.4.9", false},
        {"0.5.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        Fixture f;
        f.remember("0.5.0");
        f.facility->script.during_install = [&f] { f.coordinator->record_status(false, true); };
        ASSERT_EQ(f.install(), kInstalled) << "installed, the restart refused";

        f.facility->script.offered = offered(c.offered);
        EXPECT_EQ(f.check(),
                  c.offered_again
                      ? UpdateAnswer::value(UpdateMetadata::of(offered(c.offered)).to_json_text())
                      : kInstalled)
            << "a version not newer leaves the page the installed one";
        EXPECT_EQ(f.slot(), c.offered_again ? c.offered : "");
    }
}

TEST(CheckForAppUpdate, APageRebuiltDuringOrAfterAnInstallLearnsWhatTheBackendKnows) {
    const UpdateAnswer installing = UpdateAnswer::value(R"({"installingVersion":"0.5.0"})");
    const UpdateAnswer offered_again =
        UpdateAnswer::value(UpdateMetadata::of(offered("0.5.0")).to_json_text());
    struct Case {
        std::string name;
        std::function<void(Fixture&, std::function<void()>)> arrange;  // places the check
        std::optional<desktop::UpdateInfo> feed;                       // what the feed offers
        UpdateAnswer during;                                           // the check's answer
        UpdateAnswer after;  // once the install has ended (the fake restart returns)
    };
    const std::vector<Case> cases = {
        {"the download runs; the feed offers the same version",
         [](Fixture& f, auto check) { f.facility->script.during_download = check; },
         offered("0.5.0"), installing, kInstalled},
        {"the download runs; the feed cannot be reached",
         [](Fixture& f, auto check) {
             f.facility->script.during_download = [&f, check] {
                 f.facility->script.check_error = "Timeout was reached";
                 check();
                 f.facility->script.check_error.reset();
             };
         },
         offered("0.5.0"), installing, kInstalled},
        {"the install runs; the restart is then refused",
         [](Fixture& f, auto check) {
             f.facility->script.during_install = [&f, check] {
                 check();
                 f.coordinator->record_status(false, true);
             };
         },
         std::nullopt, installing, kInstalled},
        {"the download fails",
         [](Fixture& f, auto check) {
             f.facility->script.during_download = check;
             f.facility->script.download_error = "Connection reset by peer";
         },
         offered("0.5.0"), installing, offered_again},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.remember("0.5.0");
        f.facility->script.chunks = {6};
        std::optional<UpdateAnswer> seen;
        // The rebuilt page's check runs on another thread while the install is under way.
        c.arrange(f, [&] {
            std::thread page([&] { seen = check_for_app_update(f.call()); });
            page.join();
        });
        f.facility->script.offered = c.feed;
        f.install();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(*seen, c.during);
        f.facility->script.during_download = nullptr;
        f.facility->script.during_install = nullptr;
        EXPECT_EQ(f.check(), c.after);
    }
}

// A page rebuilt during an install: its own channel and its "follow" request, on its own thread.
struct Follower {
    std::mutex mutex;
    std::vector<std::string> sent;
    bool listening = true;
    std::optional<UpdateAnswer> answer;
    std::thread thread;

    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        return sent;
    }
    UpdateAnswer follow(Fixture& f) {
        UpdateCall call = f.call();
        call.read_on_event = [this](const json&) -> desktop::DesktopResult<ChannelSend> {
            return ChannelSend([this](const nlohmann::ordered_json& message) {
                std::lock_guard lock(mutex);
                sent.push_back(message.dump());
                return listening;
            });
        };
        json args = kOnEvent;
        args["follow"] = true;
        return install_app_update(args, *f.coordinator, call);
    }
    // Starts following and waits until the page has what was sent so far (`catch_up` messages).
    void start(Fixture& f, std::size_t catch_up) {
        thread = std::thread([this, &f] { answer = follow(f); });
        ASSERT_TRUE(test::eventually([&] { return messages().size() >= catch_up; }));
    }
};

TEST(InstallAppUpdate, APageRebuiltDuringAnInstallFollowsItToItsEnd) {
    struct Case {
        std::string name;
        bool during_install;                      // follows once the download was verified
        std::optional<std::string> download_error;
        std::vector<std::string> followed;       // what the rebuilt page receives
        UpdateAnswer answer;                      // for both pages
    };
    const std::vector<Case> cases = {
        {"during the download, which succeeds", false, std::nullopt,
         {started(10), progress(10), kFinished}, kInstalled},
        {"during the download, which fails", false, "Connection reset by peer",
         {started(10), progress(10)},
         UpdateAnswer::error("The signed update could not be downloaded: Connection reset by peer")},
        {"during the install", true, std::nullopt, {started(10), progress(10), kFinished},
         kInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.remember("0.5.0");
        f.facility->script.chunks = {6, 4};
        f.facility->script.content_length = 10;
        f.facility->script.download_error = c.download_error;
        Follower page;
        std::function<void()> rebuild = [&] { page.start(f, c.during_install ? 3 : 2); };
        (c.during_install ? f.facility->script.during_install : f.facility->script.during_download) =
            rebuild;
        EXPECT_EQ(f.install(), c.answer);
        page.thread.join();
        EXPECT_EQ(page.messages(), c.followed);
        EXPECT_EQ(page.answer, c.answer);
        std::vector<std::string> asked = {started(10), progress(6), progress(4)};
        if (!c.download_error)
            asked.push_back(kFinished);
        EXPECT_EQ(f.messages(), asked) << "the page that asked gets its own messages";
    }
}

// A page rebuilt during an install asks while the feed is slow: the install ends before the feed
// answers. The check still names the install, so the page follows it and learns how it ended
// (its device check, refused during the install, waits for that end).
TEST(CheckForAppUpdate, AnInstallThatEndsWhileTheFeedIsAskedIsStillNamed) {
    const UpdateAnswer installing = UpdateAnswer::value(R"({"installingVersion":"0.5.0"})");
    struct Case {
        std::string name;
        std::optional<std::string> download_error;
        UpdateAnswer ended;  // the install's answer, which the following page gets too
    };
    const std::vector<Case> cases = {
        {"the download fails", "Connection reset by peer",
         UpdateAnswer::error("The signed update could not be downloaded: Connection reset by peer")},
        {"the update is installed", std::nullopt, kInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.remember("0.5.0");
        f.facility->script.chunks = {6};
        f.facility->script.download_error = c.download_error;
        std::promise<void> asked;
        std::promise<void> feed_answers;
        std::shared_future<void> feed = feed_answers.get_future().share();
        f.facility->script.during_check = [&] {
            asked.set_value();
            feed.wait();
        };
        std::optional<UpdateAnswer> seen;
        std::thread page;
        f.facility->script.during_download = [&] {
            page = std::thread([&] { seen = check_for_app_update(f.call()); });
            asked.get_future().wait();
        };
        EXPECT_EQ(f.install(), c.ended);
        EXPECT_EQ(f.pending->installing(), std::nullopt);
        feed_answers.set_value();
        page.join();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(*seen, installing);
        Follower follower;
        EXPECT_EQ(follower.follow(f), c.ended);
        EXPECT_TRUE(follower.messages().empty());
    }
}

TEST(InstallAppUpdate, APageThatFollowsNoInstallLearnsHowTheLastOneEnded) {
    Fixture f;
    Follower first;
    EXPECT_EQ(first.follow(f), UpdateAnswer::error(kCheckBeforeInstalling)) << "none ran";
    EXPECT_TRUE(first.messages().empty());
    EXPECT_FALSE(f.install_lease_held());

    f.remember("0.5.0");
    f.facility->script.chunks = {6};
    f.facility->script.download_error = "Connection reset by peer";
    const UpdateAnswer failed = f.install();
    ASSERT_FALSE(failed.ok);
    Follower late;
    EXPECT_EQ(late.follow(f), failed);
    EXPECT_TRUE(late.messages().empty());
    EXPECT_EQ(f.slot(), "") << "following starts no install";
}

TEST(InstallAppUpdate, APageThatStopsFollowingDoesNotStopTheInstall) {
    Fixture f;
    f.remember("0.5.0");
    f.facility->script.chunks = {6};
    Follower page;
    f.facility->script.during_download = [&] {
        page.start(f, 2);
        std::lock_guard lock(page.mutex);
        page.listening = false;
    };
    EXPECT_EQ(f.install(), kInstalled);
    page.thread.join();
    EXPECT_EQ(page.answer, kInstalled);
    EXPECT_EQ(f.restarts, 1);
}

TEST(InstallAppUpdate, AnExitRefusedDuringTheInstallTellsTheNewPageHowTheInstallEnded) {
    const std::string why = "Quorvane did not quit because it was installing an app update. ";
    struct Case {
        std::string name;
        std::function<void(Fixture&)> arrange;
        UpdateAnswer answer;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases = {
        {"the download fails",
         [](Fixture& f) { f.facility->script.download_error = "Connection reset by peer"; },
         UpdateAnswer::error(
             "The signed update could not be downloaded: Connection reset by peer"),
         {why + "The update failed: The signed update could not be downloaded: Connection "
                "reset by peer"}},
        {"the install fails",
         [](Fixture& f) { f.facility->script.install_error = "No space left on device"; },
         UpdateAnswer::error("The signed update could not be installed: No space left on device"),
         {why + "The update failed: The signed update could not be installed: No space left on "
                "device"}},
        {"installed while the restart was refused",
         [](Fixture& f) {
             f.facility->script.during_install = [&f] {
                 f.coordinator->record_status(false, true);
             };
         },
         kInstalled,
         {why + "Quorvane 0.5.0 is installed and takes effect when you reopen Quorvane."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.remember("0.5.0");
        f.facility->script.chunks = {6};
        c.arrange(f);
        auto download = f.facility->script.during_download;
        f.facility->script.during_download = [&f, download] {
            f.coordinator->record_exit_refused();  // the user closed the window meanwhile
            if (download)
                download();
        };
        EXPECT_EQ(f.install(), c.answer);
        EXPECT_EQ(f.told, c.told);
    }

    // Without a refused exit the page that asked gets the answer and nothing else is told; nor is
    // a refusal carried over to the next install.
    Fixture f;
    f.remember("0.5.0");
    f.facility->script.download_error = "Connection reset by peer";
    f.coordinator->record_exit_refused();  // no install runs: nothing to remember
    ASSERT_FALSE(f.install().ok);
    EXPECT_TRUE(f.told.empty());
}

TEST(InstallAppUpdate, AfterAFindIsForgottenOrLostTheUserMustCheckAgain) {
    Fixture f;
    f.remember("0.5.0");
    ASSERT_EQ(f.check(), UpdateAnswer::value("null"));
    EXPECT_EQ(f.install(), UpdateAnswer::error(kCheckBeforeInstalling));

    f.remember("0.5.0");
    f.facility->script.download_error = "Connection reset by peer";
    ASSERT_FALSE(f.install().ok);
    f.facility->script.download_error.reset();
    EXPECT_EQ(f.install(), UpdateAnswer::error(kCheckBeforeInstalling));

    f.remember("0.5.0");
    EXPECT_EQ(f.install(), kInstalled) << "a new check makes it installable again";
}

TEST(InstallAppUpdate, AnUpdatePutBackAfterARefusalInstallsLater) {
    Fixture f;
    f.remember("0.5.0");
    f.facility->script.during_download = [&] { f.coordinator->record_status(false, true); };
    ASSERT_EQ(f.install(), UpdateAnswer::error(kUpdateInstallRefusal));
    f.facility->script.during_download = nullptr;
    f.coordinator->record_status(false, false);
    EXPECT_EQ(f.install(), kInstalled);
    EXPECT_EQ(f.restarts, 1);
}

TEST(InstallAppUpdateConcurrency, ACheckOnAnotherThreadMayFillTheSlotDuringTheDownload) {
    Fixture f;
    f.remember("0.5.0");
    f.facility->script.chunks = {1};
    std::string slot_seen;
    f.facility->script.during_download = [&] {
        // The download holds no slot mutex: a check on another thread completes meanwhile.
        std::thread checker([&] {
            Fixture* fixture = &f;
            fixture->facility->script.offered = offered("0.6.0");
            EXPECT_TRUE(check_for_app_update(fixture->call()).ok);
        });
        checker.join();
        slot_seen = f.slot();
    };
    EXPECT_EQ(f.install(), kInstalled);
    EXPECT_EQ(slot_seen, "0.6.0");
    EXPECT_EQ(f.slot(), "0.6.0") << "an install that succeeds does not touch the slot again";
}

TEST(InstallAppUpdateConcurrency, DeviceCommandsAreRefusedWhileTheInstallDownloads) {
    Fixture f;
    f.remember("0.5.0");
    f.facility->script.chunks = {1};
    bool device_refused = false;
    bool shutdown_refused = false;
    f.facility->script.during_download = [&] {
        std::thread other([&] {
            device_refused = !f.coordinator->begin_device_operation();
            shutdown_refused = !f.coordinator->begin_shutdown();
        });
        other.join();
    };
    EXPECT_EQ(f.install(), kInstalled);
    EXPECT_TRUE(device_refused);
    EXPECT_TRUE(shutdown_refused);
    EXPECT_TRUE(f.coordinator->begin_device_operation()) << "and granted once the install ended";
}

// ---------------------------------------------------------------------------------------------
// Through the command surface.

TEST(UpdateCommands, RunThroughTheCommandSurface) {
    Fixture f;
    BackendState state{nullptr, f.coordinator};
    f.facility->script.offered = offered("0.5.0");
    EXPECT_EQ(run_command("check_for_app_update", json::object(), state, f.call()),
              CommandAnswer::value(UpdateMetadata::of(offered("0.5.0")).to_json_text()));
    EXPECT_EQ(run_command("install_app_update", json::object(), state, f.call()),
              CommandAnswer::error("invalid args `onEvent` for command `install_app_update`: "
                                   "command install_app_update missing required key onEvent"));
    f.coordinator->record_status(true, false);
    EXPECT_EQ(run_command("install_app_update", kOnEvent, state, f.call()),
              CommandAnswer::error(std::string(kUpdateInstallRefusal)));
}

TEST(UpdateCommands, TheDispatcherAnswersOnceWithTheBodysAnswer) {
    Fixture f;
    BackendState state{nullptr, f.coordinator};
    std::vector<CommandAnswer> answers;
    std::vector<std::thread> tasks;
    TaskSpawner spawn = [&](std::function<void()> work) { tasks.emplace_back(std::move(work)); };
    ASSERT_TRUE(invoke_handler(
        "check_for_app_update", json::object(),
        [&](CommandAnswer answer) { answers.push_back(std::move(answer)); }, state, spawn,
        f.call()));
    for (auto& task : tasks)
        task.join();
    EXPECT_EQ(answers, (std::vector<CommandAnswer>{CommandAnswer::value("null")}));
}

// ---------------------------------------------------------------------------------------------
// The application's wiring.

class WiringApp : public desktop::AppHandle {
  public:
    WiringApp() {
        context_.version = "0.4.0";
        context_.updater.endpoints = {"http://updates.example.com/releases/updater/v2/latest.json"};
    }
    const desktop::AppContext& context() const override { return context_; }
    bool emit(std::string_view, const json&) override { return true; }
    std::shared_ptr<desktop::Window> get_window(std::string_view) override { return nullptr; }
    void exit(int) override {}
    void restart() override { ++restarts; }
    void spawn(std::function<void()> task) override { task(); }
    desktop::DesktopResult<std::filesystem::path> app_local_data_dir() const override {
        return desktop::DesktopError{"none"};
    }

    desktop::AppContext context_;
    int restarts = 0;

  protected:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) override {
        return states_.emplace(type, std::move(value)).second;
    }
    std::shared_ptr<void> state_any(std::type_index type) const override {
        auto it = states_.find(type);
        return it == states_.end() ? nullptr : it->second;
    }

  private:
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

TEST(UpdateCall, HandsTheUpdateCommandsTheManagedSlotTheFeedSettingsChannelsAndRestart) {
    auto app = std::make_shared<WiringApp>();
    auto pending = std::make_shared<PendingUpdate>();
    app->manage(pending);
    std::vector<std::string> sent;  // the exact text of each message
    desktop::IpcRequest request;
    request.command = "install_app_update";
    request.channels.emplace(3, desktop::Channel(3, [&](const nlohmann::ordered_json& message) {
                                 sent.push_back(message.dump());
                                 return true;
                             }));

    UpdateCall call = update_call(app, request);
    EXPECT_EQ(call.pending, pending);
    auto send = call.read_on_event({{"onEvent", "__quorvane_channel__:3"}});
    ASSERT_TRUE(send.ok());
    // The install's records cross the channel with their keys in the order written.
    for (const DownloadEvent& event : {DownloadEvent::started(std::nullopt),
                                       DownloadEvent::progress(512), DownloadEvent::finished()})
        EXPECT_TRUE(send.value()(event.to_json()));
    EXPECT_EQ(sent,
              (std::vector<std::string>{R"({"event":"Started","data":{"contentLength":null}})",
                                        R"({"event":"Progress","data":{"chunkLength":512}})",
                                        R"({"event":"Finished"})"}));
    call.restart();
    EXPECT_EQ(app->restarts, 1);
    // The real facility is built from the context: a plain-HTTP feed on another host is refused.
    EXPECT_EQ(check_for_app_update(call),
              UpdateAnswer::error("Quorvane could not initialize its updater: The update endpoint "
                                  "http://updates.example.com/releases/updater/v2/latest.json is "
                                  "not an HTTPS address."));

    request.command = "refresh_device";
    EXPECT_FALSE(update_call(app, request).pending) << "other commands get nothing";
}

TEST(UpdateCall, SetupRegistersAnEmptySlotForTheCommands) {
    auto app = std::make_shared<WiringApp>();
    setup(app, [](const auto&, const auto&, StatusCallback) { return nullptr; });
    std::shared_ptr<PendingUpdate> pending = app->state<PendingUpdate>();
    ASSERT_TRUE(pending);
    bool empty = false;
    EXPECT_TRUE(pending->with_slot([&](PendingUpdate::Handle& slot) { empty = !slot; }));
    EXPECT_TRUE(empty);
    desktop::IpcRequest request;
    request.command = "check_for_app_update";
    EXPECT_EQ(update_call(app, request).pending, pending);
}

// A handle whose restart() keeps the framework's promise: it raises the exit request through the
// application's run-event handler and returns only when that handler holds the request back.
class RestartingApp : public WiringApp, public std::enable_shared_from_this<RestartingApp> {
  public:
    bool emit(std::string_view event, const json& payload) override {
        emitted.emplace_back(std::string(event), payload);
        return true;
    }
    bool has_listener(std::string_view) const override { return true; }
    void restart() override {
        ++restarts;
        if (before_exit_request)
            before_exit_request();
        bool held = false;
        desktop::RunEvent request;
        request.kind = desktop::RunEventKind::ExitRequested;
        request.restart = true;
        request.hold_ = &held;
        on_run_event(shared_from_this(), request);
        passed = !held;
    }

    std::function<void()> before_exit_request;
    bool passed = false;
    std::vector<std::pair<std::string, json>> emitted;
};

TEST(InstallAppUpdate, ARestartHeldBackByTheExitHoldAnswersAndReleasesTheLease) {
    struct Case {
        std::string name;
        bool restore_required;
        bool device_busy;
    };
    // A status that reaches the coordinator after the restart was authorized withdraws it.
    const std::vector<Case> cases = {
        {"busy", false, true},
        {"restore required", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.remember("0.5.0");
        f.facility->script.chunks = {4};
        auto app = std::make_shared<RestartingApp>();
        auto bridge = std::make_shared<testing_support::FakeBridge>();
        BackendState state{bridge, f.coordinator};
        app->manage(std::make_shared<BackendState>(state));
        app->before_exit_request = [&] {
            EXPECT_TRUE(f.coordinator->update_restart_authorized());
            f.coordinator->record_status(c.restore_required, c.device_busy);
        };
        UpdateCall call = f.call();
        call.restart = [app] { app->restart(); };

        // The page learns that the update is installed and waits for a reopen; the refused
        // restart is no quit of the user's, so nothing asks about restoring or quitting.
        EXPECT_EQ(run_command("install_app_update", kOnEvent, state, call),
                  CommandAnswer::value(R"({"installedVersion":"0.5.0"})"));
        EXPECT_EQ(app->restarts, 1);
        EXPECT_FALSE(app->passed);
        EXPECT_TRUE(app->emitted.empty());
        EXPECT_EQ(bridge->calls(), std::vector<std::string>{"shutdown"})
            << "stopped before the restart was asked for";
        EXPECT_FALSE(f.install_lease_held());
        EXPECT_FALSE(f.coordinator->update_restart_authorized());
        f.coordinator->record_status(false, false);
        EXPECT_TRUE(f.coordinator->begin_device_operation()) << "device commands run again";
    }
}

// The real bridge on the simulated worker: by the time the restart is asked for, the worker has
// read the end of its input and it and the processes of its group are gone.
TEST(InstallAppUpdate, TheRestartFindsTheWorkerAndItsProcessGroupStopped) {
    simulator::SimulatorDir sim;
    sim.export_environment();
    ::unsetenv("QUORVANE_SIDECAR");
    sim.write_scenario({{"faults", {{{"method", "discover"}, {"spawn_grandchild", true}}}}});
    Fixture f;
    auto coordinator = f.coordinator;
    std::shared_ptr<DeviceBridge> bridge = make_worker_bridge(
        sim.path() / "app-data", simulator::executable_path(), [coordinator](DeviceStatus status) {
            coordinator->record_status(status.restore_required, is_busy(status.phase));
        });
    ASSERT_EQ(bridge->refresh()->phase, DevicePhase::Ready);
    const pid_t worker = sim.worker_pids().at(0);
    const pid_t grandchild = sim.grandchild_pids().at(0);
    ASSERT_TRUE(simulator::process_alive(worker));
    f.remember("0.5.0");

    bool worker_alive = true;
    bool grandchild_alive = true;
    std::size_t eofs = 0;
    UpdateCall call = f.call();
    call.restart = [&] {
        worker_alive = simulator::process_alive(worker);
        eofs = sim.log_events("eof").size();
        // The group's SIGKILL went out with the worker's release; its delivery may take a moment.
        grandchild_alive = !quorvane::test::eventually(
            [&] { return !simulator::process_alive(grandchild); }, std::chrono::seconds(5));
    };
    BackendState state{bridge, f.coordinator};
    run_command("install_app_update", kOnEvent, state, call);
    EXPECT_EQ(eofs, 1u) << "closed the way a quit closes it, through its input";
    EXPECT_FALSE(worker_alive);
    EXPECT_FALSE(grandchild_alive);
}

TEST(InstallAppUpdate, TheRestartPassesTheExitHoldOnceTheBridgeWasShutDownAsAQuitDoes) {
    Fixture f;
    f.remember("0.5.0");
    auto app = std::make_shared<RestartingApp>();
    auto bridge = std::make_shared<testing_support::FakeBridge>();
    BackendState state{bridge, f.coordinator};
    app->manage(std::make_shared<BackendState>(state));
    UpdateCall call = f.call();
    bool shut_down_at_restart = false;
    call.restart = [&, app] {
        shut_down_at_restart = bridge->calls() == std::vector<std::string>{"shutdown"};
        app->restart();
    };
    run_command("install_app_update", kOnEvent, state, call);
    EXPECT_TRUE(app->passed);
    EXPECT_TRUE(shut_down_at_restart);
    EXPECT_EQ(bridge->last_restore(), true) << "as a quit: restoring, were a restore pending";
    EXPECT_TRUE(app->emitted.empty());
}

}  // namespace
}  // namespace quorvane

// The simulated phone: the default ready iPhone, each situation a scenario describes, and state
// that outlives the worker process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simulator_driver.hpp"

namespace quorvane::simulator::testing {
namespace {

using nlohmann::json;

std::vector<std::string> stages(const std::vector<json>& progress) {
    std::vector<std::string> names;
    for (const auto& line : progress) {
        names.push_back(line.at("event").get<std::string>() + "/" +
                        line.at("stage").get<std::string>());
    }
    return names;
}

TEST(SimulatorPhone, DefaultIsOneReadyIphoneThroughTheWholeSession) {
    SimulatorDir dir;
    SimulatorProcess worker(dir);
    EXPECT_EQ(worker.result("discover"),
              (json{{"devices", {{{"udid", kDefaultUdid}, {"connection_type", "usb"}}}}}));

    const json identity = worker.result("inspect", {{"udid", kDefaultUdid}});
    EXPECT_EQ(identity.at("paired"), true);
    EXPECT_EQ(identity.at("developer_mode"), true);
    EXPECT_EQ(identity.at("developer_image_mounted"), false);
    EXPECT_EQ(identity.at("product_version"), "17.4");
    EXPECT_EQ(identity.at("connection_type"), "usb");

    const auto prepared = worker.request("prepare", {{"udid", kDefaultUdid}});
    EXPECT_EQ(
        stages(prepared.progress),
        (std::vector<std::string>{
            "prepare_checking/lockdown_connect", "prepare_checking/developer_mode_status",
            "prepare_checking/developer_image_status",
            "prepare_checking/developer_image_status_close",
            "prepare_checking/developer_image_mount", "prepare_checking/developer_image_verify",
            "prepare_checking/developer_image_verify_close", "prepare_checking/lockdown_close"}));
    EXPECT_EQ(prepared.reply.at("result").at("developer_image_mounted"), true);

    const auto started = worker.request("start_location", start_params("fixed"));
    EXPECT_EQ(stages(started.progress),
              (std::vector<std::string>{"tunnel_starting/tunnel_start", "tunnel_ready/tunnel_ready",
                                        "dvt_checking/dvt_connect", "dvt_ready/dvt_ready",
                                        "location_applying/location_set",
                                        "location_applied/location_confirmed"}));
    EXPECT_EQ(started.reply.at("result").at("active"), true);
    EXPECT_EQ(started.reply.at("result").at("transport"), "tunnel");

    const json status = worker.result("status");
    EXPECT_EQ(status.at("active"), true);
    EXPECT_EQ(status.at("mode"), "fixed");
    EXPECT_EQ(status.at("current"), status.at("center"));
    EXPECT_EQ(status.at("route").size(), 1u);
    EXPECT_TRUE(status.at("error").is_null());
    EXPECT_EQ(worker.result("pause_location").at("paused"), true);
    EXPECT_EQ(worker.result("resume_location").at("paused"), false);

    const auto cleared = worker.request("clear_location", {{"udid", kDefaultUdid}});
    EXPECT_EQ(stages(cleared.progress),
              (std::vector<std::string>{"location_clearing/location_clear",
                                        "location_cleared/location_clear_confirmed"}));
    EXPECT_EQ(cleared.reply.at("result"), (json{{"active", false}, {"was_active", true}}));
    EXPECT_EQ(worker.result("status").at("active"), false);
    EXPECT_EQ(worker.result("shutdown", {{"restore", false}}).at("closed"), true);
}

struct SituationCase {
    std::string name;
    json phones;
    std::string method;
    json params;
    std::string error_code;  // empty: success, checked by `check`
    std::function<void(const json&)> check = [](const json&) {};
};

TEST(SimulatorPhone, ScenarioSituationsGiveTheAnswersTheBridgeBranchesOn) {
    const json udid = {{"udid", kDefaultUdid}};
    const json pair = {{"udid", kDefaultUdid}, {"timeout", 30}};
    const auto unpaired = [](const std::string& outcome) {
        return json::array({{{"paired", false}, {"pairing", outcome}}});
    };
    const std::vector<SituationCase> cases = {
        {"no phone", json::array(), "discover", json::object(), "",
         [](const json& r) { EXPECT_TRUE(r.at("devices").empty()); }},
        {"no phone, inspect", json::array(), "inspect", udid, "no_device"},
        {"two phones",
         {{{"udid", "PHONE-A"}}, {{"udid", "PHONE-B"}, {"connection", "Network"}}},
         "discover",
         json::object(),
         "",
         [](const json& r) {
             EXPECT_EQ(r.at("devices"),
                       (json{{{"udid", "PHONE-A"}, {"connection_type", "usb"}},
                             {{"udid", "PHONE-B"}, {"connection_type", "Network"}}}));
         }},
        {"locked, inspect", {{{"locked", true}}}, "inspect", udid, "device_locked"},
        {"locked, prepare", {{{"locked", true}}}, "prepare", udid, "device_locked"},
        {"untrusted, inspect", unpaired("accept"), "inspect", udid, "",
         [](const json& r) { EXPECT_EQ(r.at("paired"), false); }},
        {"untrusted, prepare", unpaired("accept"), "prepare", udid, "trust_required"},
        {"pairing accepted", unpaired("accept"), "pair", pair, "",
         [](const json& r) {
             EXPECT_EQ(r, (json{{"paired", true}}));
         }},
        {"pairing pending", unpaired("pending"), "pair", pair, "trust_required"},
        {"pairing denied", unpaired("deny"), "pair", pair, "trust_denied"},
        {"pairing on a locked phone", unpaired("locked"), "pair", pair, "device_locked"},
        {"pairing unconfirmed", unpaired("unconfirmed"), "pair", pair, "",
         [](const json& r) {
             EXPECT_EQ(r, (json{{"paired", false}}));
         }},
        {"developer mode off",
         {{{"developer_mode", false}}},
         "prepare",
         udid,
         "developer_mode_required"},
        {"developer mode not reported",
         {{{"developer_mode", nullptr}}},
         "inspect",
         udid,
         "",
         [](const json& r) { EXPECT_FALSE(r.contains("developer_mode")); }},
        {"iOS 15 needs no developer mode",
         {{{"ios_version", "15.8.1"}, {"developer_mode", false}}},
         "prepare",
         udid,
         ""},
        {"iOS 16 has no tunnel",
         {{{"ios_version", "16.7"}}},
         "start_location",
         start_params("fixed"),
         "",
         [](const json& r) { EXPECT_EQ(r.at("transport"), "legacy"); }},
        {"beta version reported as given",
         {{{"ios_version", "17.0.0-beta"}}},
         "inspect",
         udid,
         "",
         [](const json& r) { EXPECT_EQ(r.at("product_version"), "17.0.0-beta"); }},
        {"unreadable version",
         {{{"ios_version", "banana"}}},
         "prepare",
         udid,
         "unsupported_ios_version"},
        {"no disk image",
         {{{"developer_image", "unavailable"}}},
         "prepare",
         udid,
         "ddi_unavailable"},
        {"disk image mount fails",
         {{{"developer_image", "mount_fails"}}},
         "prepare",
         udid,
         "ddi_mount_failed"},
        {"identity without model",
         {{{"model", nullptr}, {"name", nullptr}}},
         "inspect",
         udid,
         "",
         [](const json& r) {
             EXPECT_FALSE(r.contains("model"));
             EXPECT_FALSE(r.contains("name"));
             EXPECT_EQ(r.at("product_type"), "iPhone15,4");
         }},
        {"coordinates out of range", json(nullptr), "start_location",
         [] {
             json params = start_params("fixed");
             params["latitude"] = 91.0;
             return params;
         }(),
         "invalid_coordinates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorDir dir;
        if (!c.phones.is_null()) {
            dir.write_scenario({{"phones", c.phones}});
        }
        SimulatorProcess worker(dir);
        const auto answer = worker.request(c.method, c.params);
        if (c.error_code.empty()) {
            ASSERT_EQ(answer.reply.at("ok"), true) << answer.reply.dump();
            c.check(answer.reply.at("result"));
        } else {
            ASSERT_EQ(answer.reply.at("ok"), false) << answer.reply.dump();
            EXPECT_EQ(answer.reply.at("error").at("code"), c.error_code);
            ASSERT_FALSE(answer.progress.empty());
            EXPECT_EQ(answer.progress.back().at("event"), "operation_failed");
            EXPECT_EQ(answer.progress.back().at("stage"), c.error_code);
        }
    }
}

TEST(SimulatorPhone, PairingAndLocationSurviveAKilledWorker) {
    SimulatorDir dir;
    dir.write_scenario({{"phones", {{{"paired", false}}}}});
    {
        SimulatorProcess first(dir);
        EXPECT_EQ(first.result("pair", {{"udid", kDefaultUdid}, {"timeout", 30}}).at("paired"),
                  true);
        first.result("start_location", start_params("microRoute"));
        first.signal_group(SIGKILL);
        first.wait_exit();
    }
    SimulatorProcess second(dir);
    EXPECT_EQ(second.result("inspect", {{"udid", kDefaultUdid}}).at("paired"), true);
    EXPECT_EQ(second.result("status").at("active"), false);
    EXPECT_EQ(second.result("clear_location", {{"udid", kDefaultUdid}}).at("was_active"), true);
}

TEST(SimulatorPhone, ShutdownWithoutRestoreLeavesTheLocationForTheNextWorker) {
    SimulatorDir dir;
    {
        SimulatorProcess first(dir);
        first.result("start_location", start_params("fixed"));
        EXPECT_EQ(first.result("shutdown", {{"restore", false}}),
                  (json{{"closed", true}, {"restored", false}}));
        EXPECT_EQ(first.result("status").at("active"), false);
        first.close_stdin();
        first.wait_exit();
    }
    SimulatorProcess second(dir);
    const auto state = dir.state();
    EXPECT_DOUBLE_EQ(state.at("phones").at(kDefaultUdid).at("location").at("latitude"), 48.137154);
    EXPECT_EQ(second.result("clear_location", {{"udid", kDefaultUdid}}).at("was_active"), true);
}

TEST(SimulatorPhone, ScenarioChangesApplyToTheRunningWorker) {
    SimulatorDir dir;
    SimulatorProcess worker(dir);
    worker.result("start_location", start_params("fixed"));
    dir.write_scenario({{"phones", json::array()}});  // unplugged
    EXPECT_EQ(worker.request("status").reply.at("error").at("code"), "no_device");
    dir.write_scenario({{"phones", {{{"locked", true}}}}});
    EXPECT_EQ(worker.request("inspect", {{"udid", kDefaultUdid}}).reply.at("error").at("code"),
              "device_locked");
    EXPECT_EQ(worker.result("status").at("active"), true);
}

}  // namespace
}  // namespace quorvane::simulator::testing

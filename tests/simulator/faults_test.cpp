// Scripted faults: what the backend must survive, produced on demand and across worker restarts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "simulator_driver.hpp"

namespace quorvane::simulator::testing {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

std::vector<std::string> read_lines(SimulatorProcess& worker, std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines.push_back(worker.read_line().value_or("<end of output>"));
    }
    return lines;
}

struct OutputCase {
    std::string name;
    json fault;  // applied to the first "discover"
    std::size_t lines;
    std::function<void(const std::vector<std::string>&, const std::string& id)> check;
};

TEST(SimulatorFaults, EachOutputFaultShapesTheAnswerAsScripted) {
    const std::vector<OutputCase> cases = {
        {"garbage before the reply",
         {{"lines_before", {"not json"}}},
         2,
         [](const Lines& lines, const std::string& id) {
             EXPECT_EQ(lines[0], "not json\n");
             EXPECT_EQ(json::parse(lines[1]).at("id"), id);
         }},
        {"empty line",
         {{"lines_before", {""}}},
         2,
         [](const Lines& lines, const std::string&) { EXPECT_EQ(lines[0], "\n"); }},
        {"CRLF line endings",
         {{"line_ending", "\r\n"}},
         1,
         [](const Lines& lines, const std::string& id) {
             ASSERT_GE(lines[0].size(), 2u);
             EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "\r\n");
             EXPECT_EQ(json::parse(lines[0]).at("id"), id);
         }},
        {"reply for another request",
         {{"reply_id", "someone-else"}},
         1,
         [](const Lines& lines, const std::string&) {
             EXPECT_EQ(json::parse(lines[0]).at("id"), "someone-else");
         }},
        {"extra line after the reply",
         {{"lines_after", {R"({"id":"stale","ok":true})"}}},
         2,
         [](const Lines& lines, const std::string& id) {
             EXPECT_EQ(json::parse(lines[0]).at("id"), id);
             EXPECT_EQ(lines[1], "{\"id\":\"stale\",\"ok\":true}\n");
         }},
        {"error code shorthand",
         {{"error", "usbmux_unavailable"}},
         2,
         [](const Lines& lines, const std::string& id) {
             const auto progress = json::parse(lines[0]);
             EXPECT_EQ(progress.at("event"), "operation_failed");
             EXPECT_EQ(progress.at("stage"), "usbmux_unavailable");
             const auto reply = json::parse(lines[1]);
             EXPECT_EQ(reply.at("id"), id);
             EXPECT_EQ(reply.at("ok"), false);
             EXPECT_EQ(reply.at("error").at("code"), "usbmux_unavailable");
             EXPECT_EQ(reply.at("error").at("retryable"), false);
             EXPECT_FALSE(reply.at("error").at("message").get<std::string>().empty());
         }},
        {"error written as given",
         {{"error", {{"code", "NO DEVICE"}, {"message", "Gone."}}}},
         1,
         [](const Lines& lines, const std::string&) {
             // No operation_failed line: the code is not a valid stage.
             EXPECT_EQ(json::parse(lines[0]).at("error"),
                       (json{{"code", "NO DEVICE"}, {"message", "Gone."}}));
         }},
        {"error null",
         {{"error", nullptr}},
         1,
         [](const Lines& lines, const std::string&) {
             const auto reply = json::parse(lines[0]);
             EXPECT_EQ(reply.at("ok"), false);
             EXPECT_TRUE(reply.at("error").is_null());
         }},
        {"result override",
         {{"result", {{"devices", "nope"}}}},
         1,
         [](const Lines& lines, const std::string&) {
             EXPECT_EQ(json::parse(lines[0]).at("result").at("devices"), "nope");
         }},
        {"raw reply",
         {{"raw_reply", "[1,2,3]"}},
         1,
         [](const Lines& lines, const std::string&) { EXPECT_EQ(lines[0], "[1,2,3]\n"); }},
        {"scripted progress with another operation id",
         {{"delay_ms", 20},
          {"progress",
           {{{"event", "prepare_checking"}, {"stage", "lockdown_connect"}},
            {{"event", "dvt_ready"},
             {"stage", "x y"},
             {"operation_id", "other"},
             {"delay_ms", 5}}}}},
         3,
         [](const Lines& lines, const std::string& id) {
             const auto first = json::parse(lines[0]);
             EXPECT_EQ(first.at("operation_id"), id);
             EXPECT_EQ(first.at("stage"), "lockdown_connect");
             const auto second = json::parse(lines[1]);
             EXPECT_EQ(second.at("id"), id);
             EXPECT_EQ(second.at("operation_id"), "other");
             EXPECT_EQ(second.at("stage"), "x y");
             EXPECT_EQ(json::parse(lines[2]).at("ok"), true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorDir dir;
        json fault = c.fault;
        fault["method"] = "discover";
        dir.write_scenario({{"faults", {fault}}});
        SimulatorProcess worker(dir);
        const std::string id = worker.send("discover");
        c.check(read_lines(worker, c.lines), id);
        EXPECT_EQ(dir.log_events("fault").size(), 1u);
    }
}

TEST(SimulatorFaults, ReplyBytesPadsTheLineToExactlyTheSizeAsked) {
    for (const std::size_t size : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
        SCOPED_TRACE(size);
        SimulatorDir dir;
        dir.write_scenario({{"faults", {{{"method", "discover"}, {"reply_bytes", size}}}}});
        SimulatorProcess worker(dir);
        const std::string id = worker.send("discover");
        const auto line = worker.read_line();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->size(), size);
        EXPECT_EQ(line->back(), '\n');
        EXPECT_EQ(json::parse(*line).at("id"), id);
    }
}

TEST(SimulatorFaults, PartialReplyEndsTheOutputInsideTheLine) {
    SimulatorDir dir;
    dir.write_scenario({{"faults", {{{"method", "discover"}, {"partial_reply", "exit"}}}}});
    SimulatorProcess worker(dir);
    worker.send("discover");
    const std::string output = worker.read_all_stdout();
    EXPECT_FALSE(output.empty());
    EXPECT_EQ(output.find('\n'), std::string::npos);
    EXPECT_TRUE(json::parse(output, nullptr, false).is_discarded());
    const int status = worker.wait_exit();
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(SimulatorFaults, CallNumbersCountAcrossWorkerRestarts) {
    SimulatorDir dir;
    dir.write_scenario(
        {{"faults", {{{"method", "discover"}, {"call", 2}, {"error", "usbmux_unavailable"}}}}});
    {
        SimulatorProcess first(dir);
        EXPECT_TRUE(first.request("discover").reply.at("ok"));
        first.close_stdin();
        first.wait_exit();
    }
    SimulatorProcess second(dir);
    EXPECT_EQ(second.request("discover").reply.at("error").at("code"), "usbmux_unavailable");
    EXPECT_TRUE(second.request("discover").reply.at("ok"));
    const auto requests = dir.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].at("call"), 2);
    EXPECT_NE(requests[0].at("pid"), requests[1].at("pid"));
}

TEST(SimulatorFaults, CrashAfterApplyingLeavesTheLocationOnThePhone) {
    struct Case {
        std::string crash;
        bool location_left;
    };
    for (const auto& c : {Case{"before_apply", false}, Case{"after_apply", true}}) {
        SCOPED_TRACE(c.crash);
        SimulatorDir dir;
        dir.write_scenario({{"faults",
                             {{{"method", "start_location"},
                               {"crash", c.crash},
                               {"stderr", "Traceback: the tunnel went away\n"}}}}});
        {
            SimulatorProcess crashing(dir);
            crashing.send("start_location", start_params("fixed"));
            const std::string output = crashing.read_all_stdout();
            EXPECT_EQ(output.find("\"ok\""), std::string::npos);  // progress lines, no reply
            EXPECT_NE(crashing.read_all_stderr().find("the tunnel went away"), std::string::npos);
            const int status = crashing.wait_exit();
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 1);
        }
        SimulatorProcess next(dir);
        EXPECT_EQ(next.result("status").at("active"), false);  // nothing moves it any more
        EXPECT_EQ(next.result("clear_location", {{"udid", kDefaultUdid}}).at("was_active"),
                  c.location_left);
        EXPECT_EQ(next.result("clear_location", {{"udid", kDefaultUdid}}).at("was_active"), false);
    }
}

TEST(SimulatorFaults, HangingWorkerStillEndsOnSigterm) {
    SimulatorDir dir;
    dir.write_scenario({{"faults", {{{"method", "clear_location"}, {"hang", true}}}}});
    SimulatorProcess worker(dir);
    worker.send("clear_location", {{"udid", kDefaultUdid}});
    ASSERT_TRUE(worker.read_line());  // location_clearing arrives, then nothing
    worker.signal_group(SIGTERM);
    const int status = worker.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const auto signals = dir.log_events("signal");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].at("signal"), "SIGTERM");
    EXPECT_EQ(signals[0].at("action"), "exit");
    EXPECT_TRUE(dir.requests().size() == 1);
}

TEST(SimulatorFaults, StubbornWorkerIgnoresEndOfInputAndSigtermUntilKilled) {
    SimulatorDir dir;
    dir.write_scenario({{"process", {{"ignore_eof", true}, {"ignore_sigterm", true}}}});
    SimulatorProcess worker(dir);
    worker.request("discover");
    worker.close_stdin();
    ASSERT_TRUE(eventually([&] { return dir.log_events("eof").size() == 1; }, kPatience));
    EXPECT_EQ(dir.log_events("eof")[0].at("action"), "ignored");
    worker.signal_group(SIGTERM);
    ASSERT_TRUE(eventually([&] { return dir.log_events("signal").size() == 1; }, kPatience));
    EXPECT_EQ(dir.log_events("signal")[0].at("action"), "ignored");
    EXPECT_FALSE(worker.exited_now());
    worker.signal_group(SIGKILL);
    const int status = worker.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(SimulatorFaults, GrandchildOutlivesItsParentUntilTheGroupIsKilled) {
    SimulatorDir dir;
    dir.write_scenario({{"faults", {{{"method", "prepare"}, {"spawn_grandchild", true}}}}});
    SimulatorProcess worker(dir);
    EXPECT_TRUE(worker.request("prepare", {{"udid", kDefaultUdid}}).reply.at("ok"));
    const auto pids = dir.grandchild_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(dir.log_events("grandchild")[0].at("child_pgid"), worker.pid());
    worker.close_stdin();
    worker.wait_exit();
    EXPECT_TRUE(process_alive(pids[0]));  // the worker's own exit leaves its helper behind
    ::kill(-worker.pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !process_alive(pids[0]); }, kPatience));
}

TEST(SimulatorFaults, StderrNoiseHasTheSizeAsked) {
    SimulatorDir dir;
    dir.write_scenario(
        {{"faults", {{{"method", "discover"}, {"stderr_bytes", 200'000}, {"stderr", "first\n"}}}}});
    SimulatorProcess worker(dir);
    EXPECT_TRUE(worker.request("discover").reply.at("ok"));
    worker.close_stdin();
    const std::string noise = worker.read_all_stderr();
    EXPECT_EQ(noise.size(), 200'006u);
    EXPECT_EQ(noise.substr(0, 6), "first\n");
    worker.wait_exit();
}

}  // namespace
}  // namespace quorvane::simulator::testing

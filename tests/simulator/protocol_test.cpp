// The simulator speaks the worker line protocol exactly and logs what it was sent.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "simulator_driver.hpp"

namespace quorvane::simulator::testing {
namespace {

using nlohmann::json;

TEST(SimulatorProtocol, VersionAnswerIsTheWorkerVersionUnlessTheScenarioSaysOtherwise) {
    SimulatorDir dir;
    {
        SimulatorProcess version(dir, {"--version"});
        EXPECT_EQ(version.read_all_stdout(), "10.3.0\n");
        const int status = version.wait_exit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    dir.write_scenario({{"version", {{"output", "9.9.9"}, {"exit_code", 3}}}});
    SimulatorProcess wrong(dir, {"--version"});
    EXPECT_EQ(wrong.read_all_stdout(), "9.9.9");
    const int status = wrong.wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(dir.log_events("version").size(), 2u);
}

TEST(SimulatorProtocol, RoundTripCopiesIdsAndWritesCompactSortedLines) {
    SimulatorDir dir;
    SimulatorProcess worker(dir);
    const std::string request =
        R"({"id":"9b2f0c57-1d7e-4f55-9a43-0c6f6b7e2d11","method":"discover",)"
        R"("operation_id":"9b2f0c57-1d7e-4f55-9a43-0c6f6b7e2d11","params":{}})";
    worker.send_line(request);
    EXPECT_EQ(*worker.read_line(),
              R"({"id":"9b2f0c57-1d7e-4f55-9a43-0c6f6b7e2d11","ok":true,"result":{"devices":)"
              R"([{"connection_type":"usb","udid":"00008110-0012345678ABCDEF"}]}})"
              "\n");

    const std::string id = worker.send("inspect", {{"udid", kDefaultUdid}});
    const auto answer = worker.read_answer();
    ASSERT_EQ(answer.progress.size(), 2u);
    for (const auto& line : answer.progress) {
        EXPECT_EQ(line.at("id"), id);
        EXPECT_EQ(line.at("operation_id"), id);
        EXPECT_EQ(line.at("kind"), "event");
    }
    EXPECT_EQ(answer.progress[0].at("event"), "device_detected");
    EXPECT_EQ(answer.progress[1].at("event"), "device_info");
    EXPECT_EQ(answer.reply.at("id"), id);
    EXPECT_EQ(answer.reply.at("result").at("product_version"), "17.4");

    const auto raw = dir.raw_requests();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], request);
    const auto starts = dir.log_events("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].at("pid"), worker.pid());
    EXPECT_EQ(starts[0].at("pgid"), worker.pid());  // started as the leader of its own group
    EXPECT_EQ(dir.requests()[1].at("call"), 1);
    EXPECT_EQ(dir.requests()[1].at("total_call"), 2);
}

TEST(SimulatorProtocol, MalformedRequestsGetErrorRepliesAndTheWorkerGoesOn) {
    struct Case {
        std::string line;
        json expected_id;
        std::string expected_code;
    };
    const std::vector<Case> cases = {
        {"this is not json", nullptr, "invalid_json"},
        {"", nullptr, "invalid_json"},
        {R"({"id":"x","method":"discover","operation_id":"x"})", "x", "invalid_request"},
        {R"({"id":"y","method":"teleport","operation_id":"y","params":{}})", "y",
         "invalid_request"},
        {R"({"id":"z","method":"inspect","operation_id":"z","params":{}})", "z", "invalid_request"},
    };
    SimulatorDir dir;
    SimulatorProcess worker(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        worker.send_line(c.line);
        const auto reply = json::parse(*worker.read_line());
        EXPECT_EQ(reply.at("id"), c.expected_id);
        EXPECT_EQ(reply.at("ok"), false);
        EXPECT_EQ(reply.at("error").at("code"), c.expected_code);
        EXPECT_EQ(reply.at("error").at("retryable"), false);
    }
    EXPECT_TRUE(worker.result("discover").contains("devices"));
}

TEST(SimulatorProtocol, AnUnreadableScenarioFailsEveryRequestNamingTheProblem) {
    SimulatorDir dir;
    dir.write_scenario({{"phones", {{{"udid", "A"}, {"lockd", true}}}}});
    SimulatorProcess worker(dir);
    const auto reply = worker.request("discover").reply;
    EXPECT_EQ(reply.at("ok"), false);
    EXPECT_EQ(reply.at("error").at("code"), "internal_error");
    EXPECT_NE(reply.at("error").at("message").get<std::string>().find("phones[0].lockd"),
              std::string::npos);
}

TEST(SimulatorProtocol, EndOfInputEndsTheWorkerAndIsLogged) {
    SimulatorDir dir;
    SimulatorProcess worker(dir);
    worker.request("discover");
    worker.close_stdin();
    const int status = worker.wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto eof = dir.log_events("eof");
    ASSERT_EQ(eof.size(), 1u);
    EXPECT_EQ(eof[0].at("action"), "exit");
}

}  // namespace
}  // namespace quorvane::simulator::testing

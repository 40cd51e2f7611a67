#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "pmd_command.hpp"
#include "simulator_fixture.hpp"
#include "temp_dir.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::test::eventually;

const std::string kReplacement = "\xEF\xBF\xBD";

// Settings scaled down so that a termination takes a fraction of a second.
RunnerSettings quick_runner() {
    RunnerSettings settings;
    settings.drain_wait = 300ms;
    settings.terminate_wait = 300ms;
    settings.kill_wait = 500ms;
    settings.terminate_pause = 1ms;
    return settings;
}

CommandInvocation shell(const std::string& script, std::chrono::milliseconds timeout = 10s) {
    return CommandInvocation{"/bin/sh", {"-c", script}, timeout};
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) {
        return false;
    }
    const auto close = content.rfind(')');
    return close != std::string::npos && content[close + 2] != 'Z';
}

bool eventually_dead(pid_t pid) {
    return eventually([&] { return !alive(pid); }, 2s);
}

pid_t read_pid(const std::filesystem::path& file) {
    pid_t pid = 0;
    eventually([&] { return std::ifstream(file) >> pid && pid > 0; }, 2s);
    return pid;
}

TEST(ByteTail, KeepsTheNewestBytes) {
    ByteTail tail(8);
    tail.append("abc");
    EXPECT_EQ(tail.bytes(), "abc");
    tail.append("defghij");
    EXPECT_EQ(tail.bytes(), "cdefghij");
    for (char c = 'k'; c <= 'z'; ++c) {
        tail.append(std::string(1, c));
    }
    EXPECT_EQ(tail.bytes(), "stuvwxyz");
    tail.append(std::string(20, '0') + "12345678");
    EXPECT_EQ(tail.bytes(), "12345678");
}

TEST(ChildEnvironment, AddsThePythonAndColourVariables) {
    ::setenv("PYTHONIOENCODING", "latin-1", 1);
    ::setenv("QUORVANE_CHILD_ENV_PROBE", "kept", 1);
    ProcessRunner runner(quick_runner());
    auto output = runner.run_command(
        shell("echo \"$PYTHONUNBUFFERED|$PYTHONIOENCODING|$NO_COLOR|$QUORVANE_CHILD_ENV_PROBE\""));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "1|utf-8|1|kept\n");
}

TEST(ChildProcess, LeadsItsOwnProcessGroupWithOnlyItsThreePipes) {
    // A descriptor the backend opened without close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ProcessRunner runner(quick_runner());
    auto output = runner.run_command(
        shell("read -r _ _ _ _ pgid _ < /proc/$$/stat; echo \"$$ $pgid\"; ls /proc/$$/fd"));
    ::close(leaked);
    ASSERT_TRUE(output) << output.error().message;
    std::istringstream lines(output->stdout_text);
    pid_t pid = 0;
    pid_t pgid = 0;
    lines >> pid >> pgid;
    EXPECT_EQ(pid, pgid);
    std::vector<std::string> fds;
    for (std::string fd; lines >> fd;) {
        fds.push_back(fd);
    }
    for (const auto& fd : fds) {
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || std::stoi(fd) >= 10)
            << "unexpected descriptor " << fd << " in " << output->stdout_text;
        EXPECT_NE(fd, std::to_string(leaked));
    }
}

// The living processes (zombies left out) whose process group is `group`.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& process : quorvane::simulator::living_processes()) {
        if (process.group == group) {
            members.push_back(process.pid);
        }
    }
    return members;
}

TEST(ChildProcess, NoProcessOfItsGroupOutlivesABackendKilledOutright) {
    // This test process adopts the orphans, so that it sees them end and collects them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t backend = ::fork();
    ASSERT_GE(backend, 0);
    if (backend == 0) {
        // A child that ignores end of input and the usual signals, with a grandchild that does too.
        auto spawned = ChildProcess::spawn(
            "/bin/sh", {"-c", "trap '' TERM HUP INT; sleep 300 & sleep 301; wait"});
        const pid_t group = spawned ? spawned->first.process_group() : 0;
        (void)!::write(report[1], &group, sizeof group);
        for (;;) {
            ::pause();  // until the test kills it, the handle never released
        }
    }
    ::close(report[1]);
    pid_t group = 0;
    ASSERT_EQ(::read(report[0], &group, sizeof group), static_cast<ssize_t>(sizeof group));
    ::close(report[0]);
    ASSERT_GT(group, 0);
    eventually([&] { return group_members(group).size() >= 3; }, 2s);  // the shell, two sleeps

    ASSERT_EQ(::kill(backend, SIGKILL), 0);
    ASSERT_EQ(::waitpid(backend, nullptr, 0), backend);
    std::vector<pid_t> left;
    eventually([&] {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        left = group_members(group);
        return left.empty();
    }, 2s);
    ::killpg(group, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the group outlived the backend by 2 s";
}

TEST(ProcessRunner, NonZeroExitIsAResultWithItsOutput) {
    ProcessRunner runner(quick_runner());
    auto output = runner.run_command(shell("echo out; echo err >&2; exit 3"));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(*output, (ProcessOutput{"out\n", "err\n", false}));

    output = runner.run_command(shell("kill -9 $$"));
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->success);
}

TEST(ProcessRunner, StandardInputIsClosedAtOnce) {
    ProcessRunner runner(quick_runner());
    auto output = runner.run_command(CommandInvocation{"/bin/cat", {}, 10s});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(*output, (ProcessOutput{"", "", true}));
}

TEST(ProcessRunner, OutputKeepsTheNewestBytes) {
    ProcessRunner runner(quick_runner());
    // "é\n" is three bytes; 299,999 bytes cut to the newest 262,144 split a character.
    auto output = runner.run_command(shell("yes 'é' | head -c 299999; printf '\\377' >&2"));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->success);
    EXPECT_EQ(output->stdout_text.substr(0, 7), kReplacement + "\n\xC3\xA9\n");
    EXPECT_TRUE(output->stdout_text.ends_with("\n\xC3\xA9"));
    EXPECT_EQ(output->stdout_text.size(), 262'144u + 2);  // one byte became three
    EXPECT_EQ(output->stderr_text, kReplacement);
}

TEST(ProcessRunner, TimeLimitTerminatesTheWholeGroup) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "sleeper.pid";
    ProcessRunner runner(quick_runner());
    // The shell ignores SIGTERM, so the runner has to escalate; its sleeper dies with the group.
    const auto started = std::chrono::steady_clock::now();
    auto output = runner.run_command(
        shell("sleep 30 & echo $! > '" + pid_file.string() + "'; trap '' TERM; echo partial; wait",
              300ms));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(),
              BridgeError(BridgeErrorCode::Timeout, "The device backend did not respond in time."));
    // Ended by the escalation, not by the 30 s sleeper; the margin leaves room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const pid_t sleeper = read_pid(pid_file);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually_dead(sleeper));
}

TEST(ProcessRunner, ABackgroundProcessHoldingThePipeIsKilledAfterTheDrainWait) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "background.pid";
    ProcessRunner runner(quick_runner());
    auto output =
        runner.run_command(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done"));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "done\n");
    EXPECT_TRUE(output->success);
    const pid_t background = read_pid(pid_file);
    ASSERT_GT(background, 0);
    EXPECT_TRUE(eventually_dead(background));  // no descendant outlives the run
}

TEST(ProcessRunner, ProgramsThatCannotStart) {
    test::TempDir dir;
    const auto not_executable = dir.path() / "not-executable";
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
    ::chmod(not_executable.c_str(), 0644);

    ProcessRunner runner(quick_runner());
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {dir.path() / "missing", "No such file or directory"},
        {not_executable, "Permission denied"},
    };
    for (const auto& [program, details] : cases) {
        auto output = runner.run_command(CommandInvocation{program, {"--version"}, 10s});
        ASSERT_FALSE(output) << program;
        EXPECT_EQ(output.error(),
                  BridgeError(BridgeErrorCode::Internal,
                              "Quorvane could not start the device backend.", details));
    }
}

TEST(ProcessRunner, ConcurrentRunsDoNotInteract) {
    ProcessRunner runner(quick_runner());
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(6);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&, i] {
            auto output = runner.run_command(shell("echo " + std::to_string(i)));
            outputs[i] = output ? output->stdout_text : output.error().message;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
    }
}

}  // namespace
}  // namespace quorvane

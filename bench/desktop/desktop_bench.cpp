// Benchmarks of the desktop layer through the real window; they need a display (xvfb-run).
//
// CommandRoundTrip: the demo page invokes a small command 1,000 times in a row, each awaiting its
// answer, and reports the elapsed time; the figure is the time per call.
// ProcessStartToFirstScript: from spawning the application to its page's first script reaching the
// backend.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Each iteration starts the demo afresh, waits for one line with a known key on its standard
// output, stops it and passes the time to the benchmark library by hand. spawn_demo fills a Child,
// read_value polls its pipe against a deadline, and stop ends the process and deletes its
// directories. Both benchmarks call stop before they look at the value, so a run that reported
// nothing is cleaned up too.
extern char** environ;

namespace {
namespace fs = std::filesystem;

// Owns a process, the read end of its output pipe and its scratch directory until stop releases
// them. A value of -1 in pid or out means there is nothing to kill or close.
struct Child {
    pid_t pid = -1;
    int out = -1;
    fs::path dir;
};

// Starts the demo in a private home and runtime directory, its standard output on a pipe.
Child spawn_demo(std::vector<std::string> args) {
    Child child;
    char pattern[] = "/tmp/quorvane-bench-XXXXXX";
    child.dir = mkdtemp(pattern);
    fs::create_directories(child.dir / "home");
    fs::create_directories(child.dir / "runtime");
    fs::permissions(child.dir / "runtime", fs::perms::owner_all);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // The caller's HOME and XDG_ entries are dropped, not just overridden, so that no XDG_
        // path leads the demo back to the user's own files. DISPLAY passes through.
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_"))
            continue;
        env_text.push_back(entry);
    }
    env_text.push_back("HOME=" + (child.dir / "home").string());
    env_text.push_back("XDG_RUNTIME_DIR=" + (child.dir / "runtime").string());
    // The pointers are taken only once env_text is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);

    int pipe_fds[2];
    // Both ends close on exec; the dup2 below gives the child a standard output without that flag,
    // its only copy of the write end.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    args.insert(args.begin(), QUORVANE_DEMO_APP);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never report end of file after the demo
    // exits and read_value would wait out its whole time.
    close(pipe_fds[1]);
    child.out = pipe_fds[0];
    return child;
}

// The value after `key` on the first output line that starts with it; empty on time-out or end.
std::string read_value(Child& child, const std::string& key, std::string& buffer, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Only complete lines are examined; an unfinished one stays in the buffer for the next
        // read. With "a=1\nroundtrip-ms=40.5\nb" and the key "roundtrip-ms=", the answer is "40.5"
        // and "b" remains, the earlier line being dropped too.
        for (std::size_t start = 0, end; (end = buffer.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::string line = buffer.substr(start, end - start);
            if (line.starts_with(key)) {
                buffer.erase(0, end + 1);
                return line.substr(key.size());
            }
        }
        // Recomputed on each pass, so that a demo printing other lines cannot extend the total
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{child.out, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return {};
        char chunk[4096];
        ssize_t n = read(child.out, chunk, sizeof chunk);
        if (n <= 0)
            return {};
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void stop(Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        // Up to 100 polls 50 ms apart give the demo about 5 seconds to leave by itself before
        // SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
                child.pid = -1;
                break;
            }
            usleep(50'000);
        }
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
        }
    }
    if (child.out >= 0)
        close(child.out);
    // The directory goes last, when the process no longer writes to it; a failed removal does not
    // end the benchmark.
    std::error_code ignored;
    fs::remove_all(child.dir, ignored);
}

bool have_display(benchmark::State& state) {
    if (std::getenv("DISPLAY"))
        return true;
    state.SkipWithError("needs a display: run under xvfb-run");
    return false;
}

void CommandRoundTrip(benchmark::State& state) {
    if (!have_display(state))
        return;
    const int calls = 1000;
    double total_ms = 0;
    for (auto _ : state) {
        Child child = spawn_demo({"--page=demo", "--roundtrip=" + std::to_string(calls)});
        std::string buffer;
        std::string value = read_value(child, "roundtrip-ms=", buffer, 120'000);
        stop(child);
        if (value.empty()) {
            state.SkipWithError("the demo reported no round trip");
            return;
        }
        double ms = std::stod(value);
        total_ms += ms;
        // The manual time is in seconds per call: 50 ms for 1,000 calls gives 0.00005 s, shown as
        // 50 us.
        state.SetIterationTime(ms / 1000.0 / calls);
    }
    // The mean over the iterations: runs of 50, 50 and 80 ms give 180 * 1000 / 1000 / 3 = 60 us.
    state.counters["us_per_call"] =
        total_ms * 1000.0 / calls / static_cast<double>(state.iterations());
}
BENCHMARK(CommandRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

void ProcessStartToFirstScript(benchmark::State& state) {
    if (!have_display(state))
        return;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        Child child = spawn_demo({"--page=demo"});
        std::string buffer;
        std::string value = read_value(child, "first-script-ms=", buffer, 60'000);
        // The printed value only marks the moment; the time comes from this process's clock, read
        // before stop so that shutdown is not counted.
        auto elapsed = std::chrono::steady_clock::now() - started;
        stop(child);
        if (value.empty()) {
            state.SkipWithError("the page's first script never reached the backend");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
BENCHMARK(ProcessStartToFirstScript)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

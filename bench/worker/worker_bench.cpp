// What the request engine adds to a worker round trip. Each engine benchmark has a baseline that
// does the same pipe traffic with the same child by hand (write the line, read the answer, no
// parsing, no locking), so the difference is the engine's own cost; the end of the report gives
// each engine figure per item beside its baseline and the ratio.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.hpp"
#include "simulator_fixture.hpp"
#include "worker.hpp"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kId = "0f3c9a52-8d1e-4b7a-9c2f-5e6d7a8b9c0d";

// The echo child driven directly over its pipes, blocking on poll.
class RawPipe {
  public:
    RawPipe() {
        auto spawned = ChildProcess::spawn(QUORVANE_ECHO_CHILD_PATH, {});
        if (!spawned) {
            throw std::runtime_error(spawned.error().text);
        }
        child_.emplace(std::move(spawned->first));
        pipes_ = std::move(spawned->second);
    }

    void send(const std::string& line) {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n =
                ::write(pipes_.stdin_write.get(), line.data() + done, line.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                wait(pipes_.stdin_write.get(), POLLOUT);
            }
        }
    }

    // Reads until `lines` line feeds have arrived; returns the bytes read.
    std::size_t receive(int lines) {
        std::size_t total = 0;
        while (lines > 0) {
            const ssize_t n = ::read(pipes_.stdout_read.get(), buffer_, sizeof buffer_);
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                for (ssize_t i = 0; i < n; ++i) {
                    lines -= buffer_[i] == '\n';
                }
            } else if (n == 0) {
                throw std::runtime_error("echo child ended");
            } else {
                wait(pipes_.stdout_read.get(), POLLIN);
            }
        }
        return total;
    }

  private:
    static void wait(int fd, short events) {
        pollfd entry{fd, events, 0};
        ::poll(&entry, 1, -1);
    }

    std::optional<ChildProcess> child_;
    ChildProcess::Pipes pipes_;
    char buffer_[8192];
};

std::string request_line(const std::string& method, const json& params) {
    return encode_request(kId, method, params).value();
}

void BM_PipeRoundTrip(benchmark::State& state) {
    RawPipe pipe;
    const std::string line = request_line("status", json::object());
    for (auto _ : state) {
        pipe.send(line);
        benchmark::DoNotOptimize(pipe.receive(1));
    }
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

void BM_EngineRoundTripEcho(benchmark::State& state) {
    WorkerSupervisor worker;
    const ResolvedBackend backend = Sidecar{QUORVANE_ECHO_CHILD_PATH};
    for (auto _ : state) {
        auto result = worker.request_with_progress(backend, "status", json::object(), 10s, {});
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_EngineRoundTripEcho)->UseRealTime();

void BM_EngineRoundTripSimulator(benchmark::State& state) {
    simulator::SimulatorDir sim;
    sim.export_environment();
    WorkerSupervisor worker;
    const ResolvedBackend backend = Sidecar{simulator::executable_path()};
    for (auto _ : state) {
        auto result = worker.request_with_progress(backend, "status", json::object(), 10s, {});
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_EngineRoundTripSimulator)->UseRealTime();

constexpr int kBurst = 1000;

void BM_PipeProgressLines(benchmark::State& state) {
    RawPipe pipe;
    const std::string line = request_line("burst", {{"count", kBurst}});
    for (auto _ : state) {
        pipe.send(line);
        benchmark::DoNotOptimize(pipe.receive(kBurst + 1));
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PipeProgressLines)->UseRealTime();

void BM_EngineProgressLines(benchmark::State& state) {
    WorkerSupervisor worker;
    const ResolvedBackend backend = Sidecar{QUORVANE_ECHO_CHILD_PATH};
    std::size_t delivered = 0;
    const ProgressCallback count = [&](const WorkerProgress&) { ++delivered; };
    for (auto _ : state) {
        auto result =
            worker.request_with_progress(backend, "burst", {{"count", kBurst}}, 10s, count);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
    if (delivered != static_cast<std::size_t>(state.iterations()) * kBurst) {
        state.SkipWithError("progress lines went missing");
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_EngineProgressLines)->UseRealTime();

// The interpretation of one progress line alone, without any pipe.
void BM_ReadProgressLine(benchmark::State& state) {
    const std::string line = "{\"event\":\"location_applying\",\"id\":\"" + kId +
                             "\",\"kind\":\"event\",\"operation_id\":\"" + kId +
                             "\",\"stage\":\"location_set\"}\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_worker_line(line, kId));
    }
}
BENCHMARK(BM_ReadProgressLine);

// The console report, followed by each engine benchmark against its pipe baseline of the same
// run: time per item (a round trip or a progress line) and the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                               static_cast<double>(run.iterations));
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // Only aggregates are reported with --benchmark_report_aggregates_only.
                seconds_[run.run_name.function_name] = {
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit)};
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        compare("round trip", "BM_EngineRoundTripEcho", "BM_PipeRoundTrip", 1);
        compare("progress line", "BM_EngineProgressLines", "BM_PipeProgressLines", kBurst);
    }

  private:
    // The median of the repetitions, per item.
    std::optional<double> per_item(const std::string& name, int items) {
        auto found = seconds_.find(name);
        if (found == seconds_.end() || found->second.empty()) {
            return std::nullopt;
        }
        std::vector<double> times = found->second;
        std::sort(times.begin(), times.end());
        return times[times.size() / 2] / items;
    }

    void compare(const char* what, const std::string& engine, const std::string& pipe, int items) {
        const auto engine_time = per_item(engine, items);
        const auto pipe_time = per_item(pipe, items);
        if (!engine_time || !pipe_time) {
            return;
        }
        std::printf("%s: engine %.3f us, raw pipe %.3f us, ratio %.2f\n", what, *engine_time * 1e6,
                    *pipe_time * 1e6, *engine_time / *pipe_time);
    }

    std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

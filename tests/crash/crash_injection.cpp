// Crash injection: the device bridge runs in a child process (the application stand-in) against the
// simulated worker and is killed at a random moment of a start, stop, pause or reset: the
// application itself, its worker, or the worker's whole process group (in which case the
// application goes a moment later). After every kill:
//   - no process the application started may be left alive 2 s after the application died;
//   - the simulated phone may hold a location only while the recovery marker exists;
//   - a new bridge must start in the restore-required status when the marker exists, and its stop
//     must clear both the phone and the marker.
//
//   crash_injection [--kills N] [--seed S] [--max-delay-ms D]
// prints the seed first and the figures last; exits with status 1 on any violation.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/pymobiledevice.hpp"
#include "eventually.hpp"
#include "simulator_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::DevicePhase;
using quorvane::PyMobileDeviceBridge;
using Clock = std::chrono::steady_clock;

constexpr const char* kUdid = "00008110-0012345678ABCDEF";
constexpr auto kOrphanLimit = 2s;

// The operations a kill is aimed at; a pause round kills during pause or resume.
constexpr std::array<const char*, 4> kTargets{"start", "stop", "pause", "reset"};
enum class Victim { application, worker, group };
constexpr std::array<const char*, 3> kVictimNames{"application", "worker", "worker's group"};

quorvane::SimulationRequest request_around(double latitude, double longitude) {
    quorvane::SimulationRequest request;
    request.target = {latitude, longitude, "Crash test"};
    request.config.mode = quorvane::SimulationMode::MicroRoute;
    request.config.radius_meters = 5;
    request.config.interval_seconds = 10;
    request.config.speed_meters_per_second = 0.1;
    return request;
}

// ---- The application stand-in (the child) ----

// Runs the bridge through its operations for ever, announcing each on `announce` before it starts.
[[noreturn]] void drive(const fs::path& data_dir, int announce) {
    quorvane::WorkerSettings quick;
    quick.graceful_exit_wait = 300ms;
    quick.group_signal_wait = 300ms;
    quick.final_kill_wait = 300ms;
    quick.stderr_settle_wait = 100ms;
    PyMobileDeviceBridge bridge(data_dir, std::nullopt, {},
                                std::make_shared<quorvane::WorkerSupervisor>(quick),
                                std::make_shared<quorvane::ProcessRunner>());
    const bool verbose = std::getenv("QUORVANE_CRASH_VERBOSE") != nullptr;
    const auto say = [announce](const char* name) {
        const std::string line = std::string(name) + "\n";
        (void)!::write(announce, line.data(), line.size());
    };
    const auto report = [verbose](const char* name, const auto& result) {
        if (verbose) {
            std::fprintf(stderr, "%s: %s\n", name,
                         result.ok() ? std::string(quorvane::to_string(result->phase)).c_str()
                                     : result.error().message.c_str());
        }
    };
    for (int round = 0;; ++round) {
        say("refresh");
        report("refresh", bridge.refresh());
        report("prepare", bridge.prepare());
        say("start");
        report("start", bridge.start_configured_simulation(request_around(59.33 + round * 1e-4, 18.07)));
        say("pause");
        report("pause", bridge.pause_simulation());
        report("resume", bridge.resume_simulation());
        say("stop");
        report("stop", bridge.stop_simulation());
        say("start");
        report("start", bridge.start_configured_simulation(request_around(48.85, 2.35 + round * 1e-4)));
        say("reset");
        report("reset", bridge.reset_connection());
    }
}

// ---- The injector (the parent) ----

struct Figures {
    int kills = 0;
    std::map<std::string, int> by_operation;
    std::array<int, 3> by_victim{};
    int location_without_marker = 0;
    int survivors = 0;
    int left_locations = 0;           // kills after which the phone held a location
    int restore_required_shown = 0;   // of the kills that left a marker, how often the next start showed it
    int markers_left = 0;
    int cleared_by_stop = 0;
    std::vector<std::string> failures;
};

// The living processes (zombies left out) whose parent is `parent`.
std::vector<pid_t> living_children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& process : quorvane::simulator::living_processes()) {
        if (process.parent == parent) {
            found.push_back(process.pid);
        }
    }
    return found;
}

// The worker the application runs now: its child that leads its own process group.
std::optional<pid_t> current_worker(pid_t application) {
    for (pid_t pid : living_children_of(application)) {
        if (::getpgid(pid) == pid) {
            return pid;
        }
    }
    return std::nullopt;
}

void reap_all() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

class Injector {
  public:
    Injector(std::uint64_t seed, std::chrono::microseconds max_delay)
        : random_(seed), max_delay_(max_delay) {
        char pattern[] = "/tmp/quorvane-crash-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        data_dir_ = root_ / "app-data";
        sim_dir_ = root_ / "sim";
        fs::create_directories(sim_dir_);
        ::setenv("QUORVANE_SIM_DIR", sim_dir_.c_str(), 1);
        ::setenv("QUORVANE_SIDECAR", quorvane::simulator::executable_path().c_str(), 1);
        ::setenv("QUORVANE_SIM_SCENARIO", (root_ / "scenario.json").c_str(), 1);
    }
    ~Injector() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void round(Figures& figures) {
        const int number = figures.kills + 1;
        // Half the workers leave a grandchild in their group; a third also ignore end of input
        // and SIGTERM, like a worker stuck in a device call.
        nlohmann::json process = nlohmann::json::object();
        if (pick(2) == 0) {
            process["spawn_grandchild"] = true;
        }
        if (pick(3) == 0) {
            process["ignore_eof"] = true;
            process["ignore_sigterm"] = true;
        }
        std::ofstream(root_ / "scenario.json") << nlohmann::json{{"process", process}}.dump();

        const char* target = kTargets[pick(kTargets.size())];
        const auto victim = static_cast<Victim>(pick(3));
        const auto delay = std::chrono::microseconds(pick(static_cast<std::size_t>(max_delay_.count()) + 1));
        const auto after = std::chrono::microseconds(pick(200'000));

        int announce[2];
        if (::pipe2(announce, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        const pid_t application = ::fork();
        if (std::getenv("QUORVANE_CRASH_VERBOSE") && application > 0) {
            std::cout << "round " << number << ": application " << application << std::endl;
        }
        if (application == 0) {
            // A fresh program rather than a fork of this one, which has threads of its own.
            ::dup2(announce[1], 3);
            const std::string dir = data_dir_.string();
            ::execl("/proc/self/exe", "crash_injection", "--drive", dir.c_str(), "3",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(announce[1]);
        wait_for_announcement(announce[0], target);
        std::this_thread::sleep_for(delay);

        if (victim == Victim::application) {
            ::kill(application, SIGKILL);
        } else {
            const auto worker = current_worker(application);
            if (worker) {
                if (victim == Victim::worker) {
                    ::kill(*worker, SIGKILL);
                } else {
                    ::killpg(*worker, SIGKILL);
                }
            }
            std::this_thread::sleep_for(after);  // the application reacts, then goes too
            ::kill(application, SIGKILL);
        }
        ::waitpid(application, nullptr, 0);
        ::close(announce[0]);
        ++figures.kills;
        ++figures.by_operation[target];
        ++figures.by_victim[static_cast<std::size_t>(victim)];
        const std::string what = "kill " + std::to_string(number) + " (" +
                                 kVictimNames[static_cast<std::size_t>(victim)] + " during " +
                                 target + ", " + std::to_string(delay.count()) + " us in)";

        // This process is the subreaper of everything the application started.
        std::vector<pid_t> left;
        quorvane::test::eventually(
            [&] {
                reap_all();
                left = living_children_of(::getpid());
                return left.empty();
            },
            kOrphanLimit);
        if (!left.empty()) {
            figures.survivors += static_cast<int>(left.size());
            std::string names;
            for (pid_t pid : left) {
                std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
                std::string name;
                std::getline(comm, name);
                names += " " + name + "[" + std::to_string(pid) + ", group " +
                         std::to_string(::getpgid(pid)) + ", started by " +
                         std::to_string(started_by(pid)) + ", its group started by " +
                         std::to_string(started_by(::getpgid(pid))) + "]";
                if (std::getenv("QUORVANE_CRASH_VERBOSE")) {
                    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
                    for (std::string row; std::getline(status, row);) {
                        if (row.starts_with("State") || row.starts_with("PPid") ||
                            row.starts_with("SigIgn") || row.starts_with("SigBlk")) {
                            names += " " + row;
                        }
                    }
                    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
                    std::string w;
                    std::getline(wchan, w);
                    names += " wchan=" + w;
                    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
                    std::string c;
                    std::getline(cmd, c);
                    for (auto& ch : c) ch = ch == '\0' ? ' ' : ch;
                    names += " cmd=" + c;
                }
            }
            figures.failures.push_back(what + ": " + std::to_string(left.size()) +
                                       " processes still alive 2 s after the application died:" +
                                       names);
            for (pid_t pid : left) {
                ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(50ms);
            reap_all();
        }

        const bool marker = quorvane::RecoveryMarker(data_dir_).is_present();
        const bool location = !phone_location().is_null();
        figures.left_locations += location ? 1 : 0;
        figures.markers_left += marker ? 1 : 0;
        if (location && !marker) {
            ++figures.location_without_marker;
            figures.failures.push_back(what + ": the phone holds a location and there is no marker");
        }
        verify_next_start(figures, what, marker);
    }

  private:
    std::size_t pick(std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }

    void wait_for_announcement(int fd, const std::string& target) {
        std::string pending;
        std::array<char, 256> chunk;
        const auto give_up = Clock::now() + 30s;
        while (Clock::now() < give_up) {
            pollfd entry{fd, POLLIN, 0};
            ::poll(&entry, 1, 100);
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n == 0) {
                return;  // the application ended by itself: the checks will tell
            }
            if (n > 0) {
                pending.append(chunk.data(), static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (line == target) {
                        return;
                    }
                }
            }
        }
    }

    // The parent a worker process had when it started, from the simulator's log; 0 when unknown.
    pid_t started_by(pid_t pid) const {
        std::ifstream in(sim_dir_ / "requests.log");
        for (std::string line; std::getline(in, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == "start" &&
                entry.value("pid", 0) == pid) {
                return entry.value("ppid", 0);
            }
        }
        return 0;
    }

    nlohmann::json phone_location() const {
        std::ifstream in(sim_dir_ / "state.json");
        if (!in) {
            return nullptr;
        }
        const auto state = nlohmann::json::parse(in, nullptr, false);
        if (!state.is_object() || !state.contains("phones") || !state["phones"].contains(kUdid)) {
            return nullptr;
        }
        return state["phones"][kUdid].value("location", nlohmann::json());
    }

    // The application's next start: restore-required while the marker exists, and Stop clears
    // the phone and the marker.
    void verify_next_start(Figures& figures, const std::string& what, bool marker) {
        std::ofstream(root_ / "scenario.json") << "{}";
        {
            PyMobileDeviceBridge bridge(data_dir_, std::nullopt);
            const auto first = bridge.snapshot();
            if (marker) {
                if (first.restore_required) {
                    ++figures.restore_required_shown;
                } else {
                    figures.failures.push_back(what + ": the next start did not show restore-required");
                }
            }
            const auto stopped = bridge.stop_simulation();
            const bool cleared = quorvane::RecoveryMarker(data_dir_).is_present() == false &&
                                 phone_location().is_null() && !bridge.snapshot().restore_required;
            if (cleared) {
                ++figures.cleared_by_stop;
            } else {
                figures.failures.push_back(
                    what + ": Stop did not clear the phone and the marker" +
                    (stopped.ok() ? std::string() : " (" + stopped.error().message + ")"));
            }
        }
        reap_all();
        if (!phone_location().is_null() || quorvane::RecoveryMarker(data_dir_).is_present()) {
            // Start the next round from a clean phone all the same.
            std::error_code ignored;
            fs::remove(sim_dir_ / "state.json", ignored);
            fs::remove(quorvane::RecoveryMarker(data_dir_).path(), ignored);
        }
    }

    std::mt19937_64 random_;
    std::chrono::microseconds max_delay_;
    fs::path root_;
    fs::path data_dir_;
    fs::path sim_dir_;
};

std::uint64_t number_after(int& i, int argc, char** argv) {
    if (i + 1 >= argc) {
        std::cerr << argv[i] << " needs a number\n";
        std::exit(2);
    }
    return std::stoull(argv[++i]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--drive") {
        drive(argv[2], std::atoi(argv[3]));
    }
    int kills = 100;
    std::uint64_t seed = std::random_device{}();
    std::uint64_t max_delay_ms = 40;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kills") {
            kills = static_cast<int>(number_after(i, argc, argv));
        } else if (arg == "--seed") {
            seed = number_after(i, argc, argv);
        } else if (arg == "--max-delay-ms") {
            max_delay_ms = number_after(i, argc, argv);
        } else {
            std::cerr << "usage: crash_injection [--kills N] [--seed S] [--max-delay-ms D]\n";
            return 2;
        }
    }
    std::cout << "crash injection: seed " << seed << ", " << kills << " kills" << std::endl;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    Injector injector(seed, std::chrono::milliseconds(max_delay_ms));
    Figures figures;
    const auto began = Clock::now();
    while (figures.kills < kills) {
        injector.round(figures);
        if (figures.kills % 100 == 0) {
            std::cout << "  " << figures.kills << " kills, " << figures.failures.size()
                      << " failures" << std::endl;
        }
    }
    for (const auto& failure : figures.failures) {
        std::cout << "FAILED " << failure << "\n";
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
    std::cout << "kills: " << figures.kills << " (";
    for (std::size_t i = 0; i < kVictimNames.size(); ++i) {
        std::cout << (i ? ", " : "") << kVictimNames[i] << " " << figures.by_victim[i];
    }
    std::cout << "; during";
    for (const auto& [operation, count] : figures.by_operation) {
        std::cout << " " << operation << " " << count;
    }
    std::cout << ") in " << seconds.count() << " s\n"
              << "phones with a location and no marker: " << figures.location_without_marker << "\n"
              << "surviving processes: " << figures.survivors << "\n"
              << "kills that left a location on the phone: " << figures.left_locations << "\n"
              << "next start showed restore-required: " << figures.restore_required_shown << " of "
              << figures.markers_left << " markers left\n"
              << "Stop cleared phone and marker: " << figures.cleared_by_stop << " of "
              << figures.kills << "\n"
              << "seed: " << seed << std::endl;
    return figures.failures.empty() ? 0 : 1;
}

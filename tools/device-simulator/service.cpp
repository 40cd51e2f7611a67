#include "service.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "error_codes.hpp"
#include "sim_clock.hpp"
#include "worker_signals.hpp"

namespace quorvane::simulator {
namespace {

using nlohmann::json;

json environment_snapshot() {
    json values = json::object();
    for (const char* name : {"PYTHONUNBUFFERED", "PYTHONIOENCODING", "NO_COLOR"}) {
        const char* value = std::getenv(name);
        values[name] = value == nullptr ? json() : json(value);
    }
    return values;
}

json text_or_null(const std::string& text) {
    return text.empty() ? json() : json(text);
}

// Lines of readable filler, cut to exactly `bytes`.
std::string filler_chunk(std::uint64_t first_line, std::size_t bytes) {
    std::string text;
    for (std::uint64_t line = first_line; text.size() < bytes; ++line) {
        text += "simulated worker diagnostics line " + std::to_string(line) + "\n";
    }
    text.resize(bytes);
    return text;
}

}  // namespace

WorkerService::WorkerService(SimPaths paths, std::vector<std::string> args)
    : paths_(std::move(paths)),
      args_(std::move(args)),
      log_(paths_.request_log),
      store_(paths_.state_file, paths_.lock_file),
      reader_(STDIN_FILENO),
      pid_(static_cast<int>(::getpid())) {}

int WorkerService::run() {
    start_up();
    for (;;) {
        std::string line;
        const auto status = reader_.next(line, [this] { wait_readable(STDIN_FILENO); });
        if (status == LineReader::Status::Eof) {
            log_.append("eof", {{"action", ignore_eof_ ? "ignored" : "exit"}});
            if (ignore_eof_) {
                hang();
            }
            finish(0, "end of input");
        }
        serve(line);
    }
}

void WorkerService::start_up() {
    install_signal_handlers();
    log_.append("start", {{"ppid", ::getppid()}, {"args", args_}, {"env", environment_snapshot()}});
    std::string error;
    const auto scenario = load_scenario(paths_.scenario, paths_.scenario_required, error);
    if (!scenario) {
        write_stderr("quorvane-device-simulator: " + error + "\n");
        return;
    }
    const ProcessBehaviour& process = scenario->process;
    apply_process_behaviour(process.ignore_eof, process.ignore_sigterm, process.spawn_grandchild,
                            process.stderr_text, process.stderr_bytes);
}

void WorkerService::serve(const std::string& raw) {
    const Request request = parse_request(raw);
    std::string scenario_error;
    const auto scenario = load_scenario(paths_.scenario, paths_.scenario_required, scenario_error);

    std::uint64_t call = 0;
    std::uint64_t total_call = 0;
    const Fault* fault = nullptr;
    std::optional<MethodAnswer> answered;
    std::string store_error;
    const std::int64_t now = now_ms(paths_.clock_offset);
    const bool counted = store_.update(
        [&](SimState& state) {
            settle_session(state, now, pid_);
            if (!request.method.empty()) {
                call = ++state.calls[request.method];
            }
            total_call = ++state.total_calls;
            if (scenario) {
                fault = scenario->match_fault(request.method, call, total_call);
                // Without a fault nothing happens between counting and answering, so the phone
                // answers under the same lock.
                if (fault == nullptr && !request.problem_code) {
                    PhoneContext context{*scenario, state, now, pid_};
                    answered = handle_method(request.method, request.params, context);
                }
            }
            return true;
        },
        store_error);
    log_.append("request", {{"raw", raw},
                            {"method", text_or_null(request.method)},
                            {"id", request.id},
                            {"call", call},
                            {"total_call", total_call}});

    const std::string problem = !scenario ? scenario_error : !counted ? store_error : "";
    if (!problem.empty()) {
        write_stderr("quorvane-device-simulator: " + problem + "\n");
        write_reply(reply_for(request, error_answer("internal_error", problem), nullptr), nullptr,
                    "\n");
        return;
    }
    if (answered) {
        for (const auto& step : answered->progress) {
            write_stdout(encode_line(
                progress_object(request.id, request.operation_id, "event", step.event, step.stage),
                "\n"));
        }
        write_reply(reply_for(request, *answered, nullptr), nullptr, "\n");
        return;
    }
    if (fault != nullptr) {
        log_.append("fault", {{"index", fault->index}, {"method", fault->method}, {"call", call}});
    }
    answer(request, *scenario, fault);
}

void WorkerService::answer(const Request& request, const Scenario& scenario, const Fault* fault) {
    const std::string ending = fault != nullptr ? fault->line_ending : "\n";
    if (fault != nullptr) {
        apply_process_behaviour(fault->ignore_eof, fault->ignore_sigterm, fault->spawn_grandchild,
                                fault->stderr_text, fault->stderr_bytes);
        sleep_ms(fault->delay_ms);
    }
    const auto progress = progress_for(request, scenario, fault);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        if (fault != nullptr && fault->progress) {
            sleep_ms((*fault->progress)[i].delay_ms);
        }
        write_stdout(encode_line(progress[i], ending));
    }
    if (fault != nullptr && fault->crash == CrashPoint::BeforeApply) {
        crash(request.method, "before_apply");
    }
    if (fault != nullptr && fault->hang) {
        hang();
    }

    const bool overriding = fault != nullptr && fault->overrides_answer();
    const MethodAnswer method_answer =
        request.problem_code ? error_answer(*request.problem_code, request.problem)
                             : run_method(request, scenario, !overriding || fault->apply);
    if (fault != nullptr && fault->crash == CrashPoint::AfterApply) {
        crash(request.method, "after_apply");
    }
    if (fault != nullptr) {
        for (const auto& line : fault->lines_before) {
            write_stdout(line + ending);
        }
    }
    write_reply(reply_for(request, method_answer, fault), fault, ending);
    if (fault != nullptr) {
        for (const auto& line : fault->lines_after) {
            write_stdout(line + ending);
        }
        if (fault->exit_after_reply) {
            finish(0, "exit after reply");
        }
    }
}

std::vector<json> WorkerService::progress_for(const Request& request, const Scenario& scenario,
                                              const Fault* fault) {
    std::vector<json> lines;
    if (fault != nullptr && fault->progress) {
        for (const auto& step : *fault->progress) {
            lines.push_back(progress_object(
                step.id.value_or(request.id), step.operation_id.value_or(request.operation_id),
                step.kind.value_or(json("event")), step.event, step.stage));
        }
        return lines;
    }
    if (request.problem_code) {
        return lines;
    }
    std::vector<ProgressStep> steps;
    if (fault != nullptr && fault->overrides_answer()) {
        // A scripted answer replaces the method's own progress; an error is announced as such.
        if (fault->error && fault->error->is_object() && fault->error->contains("code") &&
            fault->error->at("code").is_string() &&
            is_structured_value(fault->error->at("code").get<std::string>())) {
            steps.push_back({"operation_failed", fault->error->at("code").get<std::string>()});
        }
    } else {
        steps = run_method(request, scenario, false).progress;  // a dry run, to learn the steps
    }
    for (const auto& step : steps) {
        lines.push_back(
            progress_object(request.id, request.operation_id, "event", step.event, step.stage));
    }
    return lines;
}

MethodAnswer WorkerService::run_method(const Request& request, const Scenario& scenario,
                                       bool keep_changes) {
    MethodAnswer result;
    std::string error;
    const std::int64_t now = now_ms(paths_.clock_offset);
    const bool stored = store_.update(
        [&](SimState& state) {
            settle_session(state, now, pid_);
            PhoneContext context{scenario, state, now, pid_};
            result = handle_method(request.method, request.params, context);
            return keep_changes;
        },
        error);
    if (!stored) {
        write_stderr("quorvane-device-simulator: " + error + "\n");
        return error_answer("internal_error", error);
    }
    return result;
}

json WorkerService::reply_for(const Request& request, const MethodAnswer& answer,
                              const Fault* fault) const {
    const json id = fault != nullptr && fault->reply_id ? *fault->reply_id : request.id;
    if (fault != nullptr && fault->error) {
        return error_reply(id, *fault->error);
    }
    if (fault != nullptr && fault->result) {
        return success_reply(id, *fault->result);
    }
    return answer.ok ? success_reply(id, answer.result) : error_reply(id, answer.error);
}

void WorkerService::write_reply(const json& reply, const Fault* fault, const std::string& ending) {
    std::string line;
    if (fault != nullptr && fault->raw_reply) {
        line = *fault->raw_reply + ending;
    } else {
        std::optional<std::size_t> total;
        if (fault != nullptr && fault->reply_bytes) {
            total = static_cast<std::size_t>(*fault->reply_bytes);
        }
        line = encode_line(reply, ending, total);
    }
    const bool ok = reply.value("ok", false);
    const json& error = reply.contains("error") ? reply.at("error") : json();
    log_.append("reply",
                {{"id", reply.value("id", json())},
                 {"ok", ok},
                 {"error_code", error.is_object() ? error.value("code", json()) : json()}});
    if (fault != nullptr && fault->partial_reply != PartialReply::None) {
        write_stdout(line.substr(0, line.size() / 2));
        if (fault->partial_reply == PartialReply::Hang) {
            hang();
        }
        finish(0, "partial reply");
    }
    write_stdout(line);
}

void WorkerService::apply_process_behaviour(bool ignore_eof, bool ignore_sigterm,
                                            const std::optional<GrandchildSpec>& grandchild,
                                            const std::string& stderr_text,
                                            std::uint64_t stderr_bytes) {
    if (!stderr_text.empty()) {
        write_stderr(stderr_text);
    }
    write_stderr_filler(stderr_bytes);
    ignore_eof_ = ignore_eof_ || ignore_eof;
    ignore_sigterm_ = ignore_sigterm_ || ignore_sigterm;
    if (grandchild) {
        const pid_t child = spawn_grandchild(grandchild->keep_pipes, ignore_sigterm_);
        if (child > 0) {
            log_.append("grandchild", {{"child_pid", child}, {"child_pgid", ::getpgid(child)}});
        }
    }
}

void WorkerService::handle_signals() {
    for (const int number : take_pending_signals()) {
        const bool ignored = number == SIGTERM && ignore_sigterm_;
        log_.append("signal", {{"signal", signal_name(number)},
                               {"number", number},
                               {"action", ignored ? "ignored" : "exit"}});
        if (!ignored) {
            std::string error;
            const std::int64_t now = now_ms(paths_.clock_offset);
            store_.update(
                [&](SimState& state) {
                    close_own_session(state, now, pid_);
                    return true;
                },
                error);
            log_.append("exit", {{"status", 128 + number}, {"reason", signal_name(number)}});
            die_by_signal(number);
        }
    }
}

void WorkerService::wait_readable(int fd) {
    while (wait_for(fd, -1) == WaitResult::Signal) {
        handle_signals();
    }
}

void WorkerService::sleep_ms(std::int64_t milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now())
                                   .count();
        if (remaining <= 0) {
            return;
        }
        if (wait_for(-1, static_cast<int>(std::min<std::int64_t>(remaining, 60'000))) ==
            WaitResult::Signal) {
            handle_signals();
        }
    }
}

void WorkerService::hang() {
    for (;;) {
        wait_for(-1, -1);
        handle_signals();
    }
}

void WorkerService::crash(const std::string& method, const std::string& stage) {
    write_stderr("quorvane-device-simulator: simulated crash during " + method + " (" + stage +
                 ")\n");
    log_.append("crash", {{"method", method}, {"stage", stage}});
    log_.append("exit", {{"status", 1}, {"reason", "crash"}});
    ::_exit(1);
}

void WorkerService::finish(int status, const std::string& reason) {
    std::string error;
    const std::int64_t now = now_ms(paths_.clock_offset);
    store_.update(
        [&](SimState& state) {
            close_own_session(state, now, pid_);
            return true;
        },
        error);
    log_.append("exit", {{"status", status}, {"reason", reason}});
    std::exit(status);
}

void WorkerService::write_stdout(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            handle_signals();
            continue;
        }
        if (n <= 0) {
            finish(0, "standard output closed");
        }
        written += static_cast<std::size_t>(n);
    }
}

void WorkerService::write_stderr(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            handle_signals();
            continue;
        }
        if (n <= 0) {
            return;  // nobody listens; the noise is lost, the protocol goes on
        }
        written += static_cast<std::size_t>(n);
    }
}

void WorkerService::write_stderr_filler(std::uint64_t bytes) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::uint64_t line = 0;
    while (bytes > 0) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kChunk));
        write_stderr(filler_chunk(line, size));
        line += size / 40;
        bytes -= size;
    }
}

int answer_version(const std::vector<std::string>& args) {
    VersionAnswer version;
    std::string error;
    const auto paths = resolve_paths(error);
    if (paths) {
        if (const auto scenario = load_scenario(paths->scenario, paths->scenario_required, error)) {
            version = scenario->version;
        }
        RequestLog(paths->request_log)
            .append("version", {{"output", version.output}, {"args", args}});
    }
    if (version.delay_ms > 0) {
        ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(version.delay_ms, 3'600'000)) *
                 1000);
    }
    std::size_t written = 0;
    while (written < version.output.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, version.output.data() + written,
                                  version.output.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return version.exit_code;
}

}  // namespace quorvane::simulator

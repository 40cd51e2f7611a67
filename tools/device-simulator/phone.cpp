#include "phone.hpp"

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "error_codes.hpp"
#include "movement.hpp"
#include "worker_signals.hpp"

namespace quorvane::simulator {
namespace {

using nlohmann::json;

json coordinates_json(const Coordinates& point) {
    return {{"latitude", point.latitude}, {"longitude", point.longitude}};
}

// The leading number of the iOS version text, when it has one.
std::optional<int> ios_major(const std::string& version) {
    int major = 0;
    std::size_t digits = 0;
    while (digits < version.size() && digits < 4 &&
           std::isdigit(static_cast<unsigned char>(version[digits]))) {
        major = major * 10 + (version[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return major;
}

// A phone as the scenario describes it, with what pair and prepare have changed since.
struct PhoneView {
    const PhoneProfile* profile = nullptr;
    PhoneState* state = nullptr;

    bool paired() const { return state->paired.value_or(profile->paired); }
    std::optional<bool> image_mounted() const {
        return state->developer_image_mounted ? state->developer_image_mounted
                                              : profile->developer_image_mounted;
    }
};

class Handler {
  public:
    explicit Handler(PhoneContext& context) : context_(context) {}

    MethodAnswer run(const std::string& method, const json& params) {
        if (method == "discover") {
            return discover();
        }
        if (method == "status" || method == "pause_location" || method == "resume_location") {
            return simulation_status(method);
        }
        if (method == "shutdown") {
            return shutdown(params);
        }
        if (method == "start_location") {
            return start_location(params);
        }
        if (method != "inspect" && method != "pair" && method != "prepare" &&
            method != "clear_location") {
            return error_answer("invalid_request", "Unknown method \"" + method + "\".");
        }
        if (!params.contains("udid") || !params.at("udid").is_string()) {
            return error_answer("invalid_request", "The params need a \"udid\" string.");
        }
        const std::string udid = params.at("udid").get<std::string>();
        if (method == "inspect") {
            return inspect(udid);
        }
        if (method == "pair") {
            return pair(udid, params);
        }
        if (method == "prepare") {
            return prepare(udid);
        }
        return clear_location(udid);
    }

  private:
    std::optional<PhoneView> find(const std::string& udid) {
        const PhoneProfile* profile = context_.scenario.find_phone(udid);
        if (profile == nullptr) {
            return std::nullopt;
        }
        return PhoneView{profile, &context_.state.phones[udid]};
    }

    MethodAnswer fail(MethodAnswer answer, const std::string& code) {
        MethodAnswer failed = error_answer(code);
        failed.progress = std::move(answer.progress);
        failed.progress.push_back({"operation_failed", code});
        return failed;
    }

    MethodAnswer discover() {
        json devices = json::array();
        for (const auto& phone : context_.scenario.phones) {
            devices.push_back({{"udid", phone.udid}, {"connection_type", phone.connection}});
        }
        MethodAnswer answer;
        answer.result = {{"devices", devices}};
        return answer;
    }

    MethodAnswer inspect(const std::string& udid) {
        MethodAnswer answer;
        auto phone = find(udid);
        if (!phone) {
            return fail(std::move(answer), "no_device");
        }
        answer.progress.push_back({"device_detected", "usbmux_lookup"});
        if (phone->profile->locked) {
            return fail(std::move(answer), "device_locked");
        }
        answer.progress.push_back({"device_info", "lockdown_identity"});
        const PhoneProfile& profile = *phone->profile;
        json result = {{"product_version", profile.ios_version},
                       {"connection_type", profile.connection},
                       {"paired", phone->paired()}};
        if (profile.name) {
            result["name"] = *profile.name;
        }
        if (profile.model) {
            result["model"] = *profile.model;
        }
        if (profile.product_type) {
            result["product_type"] = *profile.product_type;
        }
        if (profile.developer_mode) {
            result["developer_mode"] = *profile.developer_mode;
        }
        if (const auto mounted = phone->image_mounted()) {
            result["developer_image_mounted"] = *mounted;
        }
        answer.result = result;
        return answer;
    }

    MethodAnswer pair(const std::string& udid, const json& params) {
        MethodAnswer answer;
        if (!params.contains("timeout") || !params.at("timeout").is_number()) {
            return error_answer("invalid_request", "The params need a \"timeout\" number.");
        }
        auto phone = find(udid);
        if (!phone) {
            return fail(std::move(answer), "no_device");
        }
        if (phone->profile->locked) {
            return fail(std::move(answer), "device_locked");
        }
        if (phone->paired()) {
            answer.result = {{"paired", true}};
            return answer;
        }
        switch (phone->profile->pairing) {
            case PairingOutcome::Accept:
                phone->state->paired = true;
                answer.result = {{"paired", true}};
                return answer;
            case PairingOutcome::Unconfirmed:
                answer.result = {{"paired", false}};
                return answer;
            case PairingOutcome::Pending:
                return fail(std::move(answer), "trust_required");
            case PairingOutcome::Deny:
                return fail(std::move(answer), "trust_denied");
            case PairingOutcome::Locked:
                return fail(std::move(answer), "device_locked");
        }
        return answer;
    }

    // The checks that developer services need; returns the failing code, if any.
    std::optional<std::string> developer_blocker(const PhoneView& phone) {
        if (phone.profile->locked) {
            return "device_locked";
        }
        if (!phone.paired()) {
            return "trust_required";
        }
        const auto major = ios_major(phone.profile->ios_version);
        if (!major) {
            return "unsupported_ios_version";
        }
        if (*major >= 16 && phone.profile->developer_mode != true) {
            return "developer_mode_required";
        }
        return std::nullopt;
    }

    MethodAnswer prepare(const std::string& udid) {
        MethodAnswer answer;
        auto phone = find(udid);
        if (!phone) {
            return fail(std::move(answer), "no_device");
        }
        answer.progress.push_back({"prepare_checking", "lockdown_connect"});
        if (auto blocker = developer_blocker(*phone)) {
            return fail(std::move(answer), *blocker);
        }
        answer.progress.push_back({"prepare_checking", "developer_mode_status"});
        answer.progress.push_back({"prepare_checking", "developer_image_status"});
        answer.progress.push_back({"prepare_checking", "developer_image_status_close"});
        if (phone->image_mounted() != true) {
            if (phone->profile->developer_image == DeveloperImage::Unavailable) {
                return fail(std::move(answer), "ddi_unavailable");
            }
            answer.progress.push_back({"prepare_checking", "developer_image_mount"});
            if (phone->profile->developer_image == DeveloperImage::MountFails) {
                return fail(std::move(answer), "ddi_mount_failed");
            }
            answer.progress.push_back({"prepare_checking", "developer_image_verify"});
            answer.progress.push_back({"prepare_checking", "developer_image_verify_close"});
            phone->state->developer_image_mounted = true;
        }
        answer.progress.push_back({"prepare_checking", "lockdown_close"});
        answer.result = {
            {"developer_image_mounted", true},
            {"developer_mode",
             phone->profile->developer_mode ? json(*phone->profile->developer_mode) : json()}};
        return answer;
    }

    MethodAnswer start_location(const json& params) {
        std::string code;
        std::string message;
        const auto plan = read_plan(params, code, message);
        if (!plan) {
            MethodAnswer failed = error_answer(code, message);
            failed.progress.push_back({"operation_failed", code});
            return failed;
        }
        MethodAnswer answer;
        auto phone = find(plan->udid);
        if (!phone) {
            return fail(std::move(answer), "no_device");
        }
        if (auto blocker = developer_blocker(*phone)) {
            return fail(std::move(answer), *blocker);
        }
        if (phone->image_mounted() != true) {
            // The image is mounted on the way when the phone has one; no preparation step shows.
            if (phone->profile->developer_image == DeveloperImage::Unavailable) {
                return fail(std::move(answer), "ddi_unavailable");
            }
            if (phone->profile->developer_image == DeveloperImage::MountFails) {
                return fail(std::move(answer), "ddi_mount_failed");
            }
            phone->state->developer_image_mounted = true;
        }
        const bool tunnel = ios_major(phone->profile->ios_version).value_or(0) >= 17;
        if (tunnel) {
            answer.progress.push_back({"tunnel_starting", "tunnel_start"});
            answer.progress.push_back({"tunnel_ready", "tunnel_ready"});
        }
        answer.progress.push_back({"dvt_checking", "dvt_connect"});
        answer.progress.push_back({"dvt_ready", "dvt_ready"});
        answer.progress.push_back({"location_applying", "location_set"});
        answer.progress.push_back({"location_applied", "location_confirmed"});

        close_own_session(context_.state, context_.now_ms, context_.worker_pid);
        Session session;
        session.udid = plan->udid;
        session.owner_pid = context_.worker_pid;
        session.params = params;
        session.started_ms = context_.now_ms;
        context_.state.session = session;
        phone->state->location = simulate(*plan, 0).current;
        answer.result = {
            {"active", true}, {"mode", plan->mode}, {"transport", tunnel ? "tunnel" : "legacy"}};
        return answer;
    }

    MethodAnswer clear_location(const std::string& udid) {
        MethodAnswer answer;
        auto phone = find(udid);
        if (!phone) {
            return fail(std::move(answer), "no_device");
        }
        answer.progress.push_back({"location_clearing", "location_clear"});
        auto& session = context_.state.session;
        const bool simulating = session && session->udid == udid;
        const bool was_active = phone->state->location.has_value() || simulating;
        if (simulating) {
            session.reset();
        }
        phone->state->location.reset();
        answer.progress.push_back({"location_cleared", "location_clear_confirmed"});
        answer.result = {{"active", false}, {"was_active", was_active}};
        return answer;
    }

    json inactive_status() {
        Coordinates last{};
        for (const auto& [udid, phone] : context_.state.phones) {
            if (phone.location) {
                last = *phone.location;
                break;
            }
        }
        return {{"active", false},
                {"mode", "fixed"},
                {"center", coordinates_json(last)},
                {"current", coordinates_json(last)},
                {"radius_meters", 1.0},
                {"interval_seconds", 10},
                {"speed_meters_per_second", 0.02},
                {"paused", false},
                {"distance_meters", 0.0},
                {"update_count", 0},
                {"route", json::array()},
                {"error", nullptr}};
    }

    MethodAnswer simulation_status(const std::string& method) {
        MethodAnswer answer;
        auto& session = context_.state.session;
        std::string code;
        std::string message;
        const auto plan = session && session->owner_pid == context_.worker_pid
                              ? read_plan(session->params, code, message)
                              : std::nullopt;
        if (!plan) {
            answer.result = inactive_status();
            return answer;
        }
        auto phone = find(session->udid);
        if (!phone) {
            return fail(std::move(answer), "no_device");
        }
        const std::int64_t now = context_.now_ms;
        if (method == "pause_location" && !session->paused) {
            session->paused = true;
            session->paused_at_ms = now;
        } else if (method == "resume_location" && session->paused) {
            session->paused_total_ms += now - session->paused_at_ms;
            session->paused = false;
        }
        const std::int64_t until = session->paused ? session->paused_at_ms : now;
        const Telemetry telemetry =
            simulate(*plan, until - session->started_ms - session->paused_total_ms);
        phone->state->location = telemetry.current;
        const auto& update_error = phone->profile->location_update_error;
        answer.result = {{"active", true},
                         {"mode", plan->mode},
                         {"center", coordinates_json(plan->center)},
                         {"current", coordinates_json(telemetry.current)},
                         {"radius_meters", plan->radius_meters},
                         {"interval_seconds", plan->interval_seconds},
                         {"speed_meters_per_second", plan->speed},
                         {"paused", session->paused},
                         {"distance_meters", telemetry.distance_meters},
                         {"update_count", telemetry.update_count},
                         {"route", telemetry.route},
                         {"error", update_error ? json(*update_error) : json()}};
        return answer;
    }

    MethodAnswer shutdown(const json& params) {
        if (!params.contains("restore") || !params.at("restore").is_boolean()) {
            return error_answer("invalid_request", "The params need a \"restore\" boolean.");
        }
        const bool restore = params.at("restore").get<bool>();
        auto& session = context_.state.session;
        if (restore && session && session->owner_pid == context_.worker_pid) {
            context_.state.phones[session->udid].location.reset();
            session.reset();
        }
        close_own_session(context_.state, context_.now_ms, context_.worker_pid);
        MethodAnswer answer;
        answer.result = {{"closed", true}, {"restored", restore}};
        return answer;
    }

    PhoneContext& context_;
};

// The position this worker's simulation has reached, for the phone's record.
std::optional<Coordinates> own_position(const SimState& state, std::int64_t now_ms,
                                        int worker_pid) {
    const auto& session = state.session;
    if (!session || session->owner_pid != worker_pid) {
        return std::nullopt;
    }
    std::string code;
    std::string message;
    const auto plan = read_plan(session->params, code, message);
    if (!plan) {
        return std::nullopt;
    }
    const std::int64_t until = session->paused ? session->paused_at_ms : now_ms;
    return simulate(*plan, until - session->started_ms - session->paused_total_ms).current;
}

}  // namespace

MethodAnswer error_answer(const std::string& code, const std::string& message) {
    MethodAnswer answer;
    answer.ok = false;
    answer.error = {{"code", code},
                    {"message", message.empty() ? default_error_message(code) : message},
                    {"retryable", false}};
    return answer;
}

MethodAnswer handle_method(const std::string& method, const json& params, PhoneContext& context) {
    return Handler(context).run(method, params);
}

void settle_session(SimState& state, std::int64_t now_ms, int worker_pid) {
    auto& session = state.session;
    if (!session) {
        return;
    }
    if (session->owner_pid == worker_pid) {
        if (const auto position = own_position(state, now_ms, worker_pid)) {
            state.phones[session->udid].location = *position;
        }
    } else if (!process_alive(session->owner_pid)) {
        session.reset();  // the phone keeps the position recorded at that worker's last request
    }
}

void close_own_session(SimState& state, std::int64_t now_ms, int worker_pid) {
    auto& session = state.session;
    if (!session || session->owner_pid != worker_pid) {
        return;
    }
    if (const auto position = own_position(state, now_ms, worker_pid)) {
        state.phones[session->udid].location = *position;
    }
    session.reset();
}

}  // namespace quorvane::simulator

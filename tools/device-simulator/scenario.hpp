// The scenario: which phones are connected and how they behave, and the scripted faults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::simulator {

enum class PairingOutcome { Accept, Pending, Deny, Locked, Unconfirmed };
enum class DeveloperImage { Available, Unavailable, MountFails };

// One scripted phone: what it reports about itself and how it answers.
struct PhoneProfile {
    std::string udid = "00008110-0012345678ABCDEF";
    std::string connection = "usb";
    std::optional<std::string> name = "Quorvane Test iPhone";
    std::optional<std::string> model = "iPhone 15";
    std::optional<std::string> product_type = "iPhone15,4";
    std::string ios_version = "17.4";
    bool locked = false;
    bool paired = true;
    PairingOutcome pairing = PairingOutcome::Accept;
    std::optional<bool> developer_mode = true;
    std::optional<bool> developer_image_mounted = false;
    DeveloperImage developer_image = DeveloperImage::Available;
    std::optional<std::string> location_update_error;
};

// One scripted progress line; the overrides replace the request's values when present.
struct ScriptedProgress {
    nlohmann::json event;
    nlohmann::json stage;
    std::optional<nlohmann::json> id;
    std::optional<nlohmann::json> operation_id;
    std::optional<nlohmann::json> kind;
    std::int64_t delay_ms = 0;
};

enum class CrashPoint { None, BeforeApply, AfterApply };
enum class PartialReply { None, Exit, Hang };

struct GrandchildSpec {
    bool keep_pipes = false;
};

struct Fault {
    std::size_t index = 0;  // position in the scenario's list, for the log
    std::string method;     // "*" matches every request
    std::optional<std::uint64_t> call;
    std::string stderr_text;
    std::uint64_t stderr_bytes = 0;
    std::optional<GrandchildSpec> spawn_grandchild;
    bool ignore_eof = false;
    bool ignore_sigterm = false;
    std::int64_t delay_ms = 0;
    std::optional<std::vector<ScriptedProgress>> progress;
    CrashPoint crash = CrashPoint::None;
    bool hang = false;
    std::optional<nlohmann::json> error;  // the reply's "error" member, already expanded
    std::optional<nlohmann::json> result;
    bool apply = false;
    std::optional<nlohmann::json> reply_id;
    std::optional<std::string> raw_reply;
    std::optional<std::uint64_t> reply_bytes;
    std::string line_ending = "\n";
    PartialReply partial_reply = PartialReply::None;
    std::vector<std::string> lines_before;
    std::vector<std::string> lines_after;
    bool exit_after_reply = false;

    // An error or result given here replaces the method's own answer.
    bool overrides_answer() const { return error.has_value() || result.has_value(); }
};

struct ProcessBehaviour {
    bool ignore_eof = false;
    bool ignore_sigterm = false;
    std::optional<GrandchildSpec> spawn_grandchild;
    std::string stderr_text;
    std::uint64_t stderr_bytes = 0;
};

struct VersionAnswer {
    std::string output = "10.3.0\n";
    int exit_code = 0;
    std::int64_t delay_ms = 0;
};

struct Scenario {
    std::vector<PhoneProfile> phones{PhoneProfile{}};
    std::vector<Fault> faults;
    ProcessBehaviour process;
    VersionAnswer version;

    const PhoneProfile* find_phone(const std::string& udid) const;
    // The first fault for this request: `call` is the method's call number, `total_call` the number
    // over all requests (used by faults whose method is "*").
    const Fault* match_fault(const std::string& method, std::uint64_t call,
                             std::uint64_t total_call) const;
};

// Reads a scenario from JSON; unknown keys and wrong types are refused with a message naming them.
std::optional<Scenario> parse_scenario(const nlohmann::json& document, std::string& error);

// Reads the scenario file, or the default scenario when it does not exist and was not required.
std::optional<Scenario> load_scenario(const std::filesystem::path& path, bool required,
                                      std::string& error);

}  // namespace quorvane::simulator

#include "scenario.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "error_codes.hpp"

namespace quorvane::simulator {
namespace {

using nlohmann::json;

struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the members of one JSON object and refuses keys nobody asked for, so that a misspelt key in
// a test's scenario fails loudly instead of being ignored.
class ObjectReader {
  public:
    ObjectReader(const json& value, std::string where) : value_(value), where_(std::move(where)) {
        if (!value_.is_object()) {
            throw ScenarioError(where_ + " must be an object");
        }
    }

    bool has(const std::string& key) {
        seen_.insert(key);
        return value_.contains(key);
    }
    const json& at(const std::string& key) { return value_.at(key); }
    std::string path(const std::string& key) const { return where_ + "." + key; }

    void read(const std::string& key, std::string& out) {
        if (has(key)) {
            out = text(at(key), path(key));
        }
    }
    void read(const std::string& key, bool& out) {
        if (has(key)) {
            out = boolean(at(key), path(key));
        }
    }
    void read(const std::string& key, std::uint64_t& out) {
        if (has(key)) {
            out = unsigned_number(at(key), path(key));
        }
    }
    void read(const std::string& key, std::int64_t& out) {
        if (has(key)) {
            out = static_cast<std::int64_t>(unsigned_number(at(key), path(key)));
        }
    }
    // Null clears the optional: "not reported".
    void read(const std::string& key, std::optional<std::string>& out) {
        if (has(key)) {
            out = at(key).is_null() ? std::nullopt
                                    : std::optional<std::string>(text(at(key), path(key)));
        }
    }
    void read(const std::string& key, std::optional<bool>& out) {
        if (has(key)) {
            out =
                at(key).is_null() ? std::nullopt : std::optional<bool>(boolean(at(key), path(key)));
        }
    }

    void finish() const {
        for (const auto& item : value_.items()) {
            if (seen_.count(item.key()) == 0) {
                throw ScenarioError("unknown key " + path(item.key()));
            }
        }
    }

    static std::string text(const json& value, const std::string& where) {
        if (!value.is_string()) {
            throw ScenarioError(where + " must be a string");
        }
        return value.get<std::string>();
    }
    static bool boolean(const json& value, const std::string& where) {
        if (!value.is_boolean()) {
            throw ScenarioError(where + " must be true or false");
        }
        return value.get<bool>();
    }
    static std::uint64_t unsigned_number(const json& value, const std::string& where) {
        if (!value.is_number_unsigned()) {
            throw ScenarioError(where + " must be a whole number of 0 or more");
        }
        return value.get<std::uint64_t>();
    }

  private:
    const json& value_;
    std::string where_;
    std::set<std::string> seen_;
};

template <typename Enum>
Enum choice(const json& value, const std::string& where,
            const std::vector<std::pair<std::string, Enum>>& options) {
    const std::string word = ObjectReader::text(value, where);
    std::string known;
    for (const auto& [name, option] : options) {
        if (name == word) {
            return option;
        }
        known += (known.empty() ? "" : ", ") + name;
    }
    throw ScenarioError(where + " must be one of " + known);
}

PhoneProfile parse_phone(const json& value, const std::string& where) {
    PhoneProfile phone;
    ObjectReader reader(value, where);
    reader.read("udid", phone.udid);
    reader.read("connection", phone.connection);
    reader.read("name", phone.name);
    reader.read("model", phone.model);
    reader.read("product_type", phone.product_type);
    reader.read("ios_version", phone.ios_version);
    reader.read("locked", phone.locked);
    reader.read("paired", phone.paired);
    if (reader.has("pairing")) {
        phone.pairing = choice<PairingOutcome>(reader.at("pairing"), reader.path("pairing"),
                                               {{"accept", PairingOutcome::Accept},
                                                {"pending", PairingOutcome::Pending},
                                                {"deny", PairingOutcome::Deny},
                                                {"locked", PairingOutcome::Locked},
                                                {"unconfirmed", PairingOutcome::Unconfirmed}});
    }
    reader.read("developer_mode", phone.developer_mode);
    reader.read("developer_image_mounted", phone.developer_image_mounted);
    if (reader.has("developer_image")) {
        phone.developer_image =
            choice<DeveloperImage>(reader.at("developer_image"), reader.path("developer_image"),
                                   {{"available", DeveloperImage::Available},
                                    {"unavailable", DeveloperImage::Unavailable},
                                    {"mount_fails", DeveloperImage::MountFails}});
    }
    reader.read("location_update_error", phone.location_update_error);
    reader.finish();
    return phone;
}

std::optional<GrandchildSpec> parse_grandchild(const json& value, const std::string& where) {
    if (value.is_boolean()) {
        return value.get<bool>() ? std::optional<GrandchildSpec>(GrandchildSpec{}) : std::nullopt;
    }
    GrandchildSpec spec;
    ObjectReader reader(value, where);
    reader.read("keep_pipes", spec.keep_pipes);
    reader.finish();
    return spec;
}

std::vector<std::string> parse_lines(const json& value, const std::string& where) {
    if (!value.is_array()) {
        throw ScenarioError(where + " must be a list of strings");
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < value.size(); ++i) {
        lines.push_back(ObjectReader::text(value[i], where + "[" + std::to_string(i) + "]"));
    }
    return lines;
}

std::vector<ScriptedProgress> parse_progress(const json& value, const std::string& where) {
    if (!value.is_array()) {
        throw ScenarioError(where + " must be a list of progress lines");
    }
    std::vector<ScriptedProgress> lines;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string item_where = where + "[" + std::to_string(i) + "]";
        ObjectReader reader(value[i], item_where);
        ScriptedProgress line;
        // Event and stage are sent as given, whatever their type, so that malformed progress
        // lines can be scripted too; a missing one is left out of the line.
        line.event = reader.has("event") ? reader.at("event") : json();
        line.stage = reader.has("stage") ? reader.at("stage") : json();
        if (reader.has("id")) {
            line.id = reader.at("id");
        }
        if (reader.has("operation_id")) {
            line.operation_id = reader.at("operation_id");
        }
        if (reader.has("kind")) {
            line.kind = reader.at("kind");
        }
        reader.read("delay_ms", line.delay_ms);
        reader.finish();
        lines.push_back(std::move(line));
    }
    return lines;
}

json expand_error(const json& value) {
    if (value.is_string()) {
        const std::string code = value.get<std::string>();
        return json{{"code", code}, {"message", default_error_message(code)}, {"retryable", false}};
    }
    return value;
}

Fault parse_fault(const json& value, std::size_t index) {
    const std::string where = "faults[" + std::to_string(index) + "]";
    Fault fault;
    fault.index = index;
    ObjectReader reader(value, where);
    if (!reader.has("method")) {
        throw ScenarioError(where + ".method is required");
    }
    fault.method = ObjectReader::text(reader.at("method"), reader.path("method"));
    if (reader.has("call")) {
        fault.call = ObjectReader::unsigned_number(reader.at("call"), reader.path("call"));
    }
    reader.read("stderr", fault.stderr_text);
    reader.read("stderr_bytes", fault.stderr_bytes);
    if (reader.has("spawn_grandchild")) {
        fault.spawn_grandchild =
            parse_grandchild(reader.at("spawn_grandchild"), reader.path("spawn_grandchild"));
    }
    reader.read("ignore_eof", fault.ignore_eof);
    reader.read("ignore_sigterm", fault.ignore_sigterm);
    reader.read("delay_ms", fault.delay_ms);
    if (reader.has("progress")) {
        fault.progress = parse_progress(reader.at("progress"), reader.path("progress"));
    }
    if (reader.has("crash")) {
        fault.crash = choice<CrashPoint>(
            reader.at("crash"), reader.path("crash"),
            {{"before_apply", CrashPoint::BeforeApply}, {"after_apply", CrashPoint::AfterApply}});
    }
    reader.read("hang", fault.hang);
    if (reader.has("error")) {
        fault.error = expand_error(reader.at("error"));
    }
    if (reader.has("result")) {
        fault.result = reader.at("result");
    }
    if (fault.error && fault.result) {
        throw ScenarioError(where + " cannot have both error and result");
    }
    reader.read("apply", fault.apply);
    if (reader.has("reply_id")) {
        fault.reply_id = reader.at("reply_id");
    }
    if (reader.has("raw_reply")) {
        fault.raw_reply = ObjectReader::text(reader.at("raw_reply"), reader.path("raw_reply"));
    }
    if (reader.has("reply_bytes")) {
        fault.reply_bytes =
            ObjectReader::unsigned_number(reader.at("reply_bytes"), reader.path("reply_bytes"));
    }
    reader.read("line_ending", fault.line_ending);
    if (reader.has("partial_reply")) {
        fault.partial_reply =
            choice<PartialReply>(reader.at("partial_reply"), reader.path("partial_reply"),
                                 {{"exit", PartialReply::Exit}, {"hang", PartialReply::Hang}});
    }
    if (reader.has("lines_before")) {
        fault.lines_before = parse_lines(reader.at("lines_before"), reader.path("lines_before"));
    }
    if (reader.has("lines_after")) {
        fault.lines_after = parse_lines(reader.at("lines_after"), reader.path("lines_after"));
    }
    reader.read("exit_after_reply", fault.exit_after_reply);
    reader.finish();
    return fault;
}

ProcessBehaviour parse_process(const json& value) {
    ProcessBehaviour process;
    ObjectReader reader(value, "process");
    reader.read("ignore_eof", process.ignore_eof);
    reader.read("ignore_sigterm", process.ignore_sigterm);
    if (reader.has("spawn_grandchild")) {
        process.spawn_grandchild =
            parse_grandchild(reader.at("spawn_grandchild"), reader.path("spawn_grandchild"));
    }
    reader.read("stderr", process.stderr_text);
    reader.read("stderr_bytes", process.stderr_bytes);
    reader.finish();
    return process;
}

VersionAnswer parse_version(const json& value) {
    VersionAnswer version;
    ObjectReader reader(value, "version");
    reader.read("output", version.output);
    if (reader.has("exit_code")) {
        const auto code =
            ObjectReader::unsigned_number(reader.at("exit_code"), "version.exit_code");
        if (code > 255) {
            throw ScenarioError("version.exit_code must be at most 255");
        }
        version.exit_code = static_cast<int>(code);
    }
    reader.read("delay_ms", version.delay_ms);
    reader.finish();
    return version;
}

Scenario parse_document(const json& document) {
    Scenario scenario;
    ObjectReader reader(document, "scenario");
    if (reader.has("phones")) {
        const json& phones = reader.at("phones");
        if (!phones.is_array()) {
            throw ScenarioError("scenario.phones must be a list");
        }
        scenario.phones.clear();
        std::set<std::string> udids;
        for (std::size_t i = 0; i < phones.size(); ++i) {
            auto phone = parse_phone(phones[i], "phones[" + std::to_string(i) + "]");
            if (!udids.insert(phone.udid).second) {
                throw ScenarioError("phones[" + std::to_string(i) + "] repeats the udid " +
                                    phone.udid);
            }
            scenario.phones.push_back(std::move(phone));
        }
    }
    if (reader.has("faults")) {
        const json& faults = reader.at("faults");
        if (!faults.is_array()) {
            throw ScenarioError("scenario.faults must be a list");
        }
        for (std::size_t i = 0; i < faults.size(); ++i) {
            scenario.faults.push_back(parse_fault(faults[i], i));
        }
    }
    if (reader.has("process")) {
        scenario.process = parse_process(reader.at("process"));
    }
    if (reader.has("version")) {
        scenario.version = parse_version(reader.at("version"));
    }
    reader.finish();
    return scenario;
}

}  // namespace

const PhoneProfile* Scenario::find_phone(const std::string& udid) const {
    for (const auto& phone : phones) {
        if (phone.udid == udid) {
            return &phone;
        }
    }
    return nullptr;
}

const Fault* Scenario::match_fault(const std::string& method, std::uint64_t call,
                                   std::uint64_t total_call) const {
    for (const auto& fault : faults) {
        const bool any_method = fault.method == "*";
        if (!any_method && fault.method != method) {
            continue;
        }
        if (fault.call && *fault.call != (any_method ? total_call : call)) {
            continue;
        }
        return &fault;
    }
    return nullptr;
}

std::optional<Scenario> parse_scenario(const json& document, std::string& error) {
    try {
        return parse_document(document);
    } catch (const std::exception& failure) {
        error = failure.what();
        return std::nullopt;
    }
}

std::optional<Scenario> load_scenario(const std::filesystem::path& path, bool required,
                                      std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (required) {
            error = "cannot read the scenario file " + path.string();
            return std::nullopt;
        }
        return Scenario{};
    }
    std::stringstream text;
    text << in.rdbuf();
    const json document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) {
        error = "the scenario file " + path.string() + " is not valid JSON";
        return std::nullopt;
    }
    auto scenario = parse_scenario(document, error);
    if (!scenario) {
        error = "the scenario file " + path.string() + " is invalid: " + error;
    }
    return scenario;
}

}  // namespace quorvane::simulator

// The phones' changing state, kept in a file so that it outlives every worker process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvane::simulator {

struct Coordinates {
    double latitude = 0;
    double longitude = 0;
};

// What pair and prepare changed on a phone, and the simulated location it shows.
struct PhoneState {
    std::optional<bool> paired;
    std::optional<bool> developer_image_mounted;
    std::optional<Coordinates> location;  // a simulated location left on the phone
};

// The running simulation. It belongs to the worker process that started it: only that process
// moves the location; when it is gone, the location stays where it was last put.
struct Session {
    std::string udid;
    int owner_pid = 0;
    nlohmann::json params;  // the start_location params as received
    std::int64_t started_ms = 0;
    bool paused = false;
    std::int64_t paused_at_ms = 0;
    std::int64_t paused_total_ms = 0;
};

struct SimState {
    std::map<std::string, std::uint64_t> calls;  // requests per method, across restarts
    std::uint64_t total_calls = 0;
    std::map<std::string, PhoneState> phones;
    std::optional<Session> session;
};

class StateStore {
  public:
    StateStore(std::filesystem::path state_file, std::filesystem::path lock_file);

    // Loads the state under the file lock, lets `change` modify it, and writes it back unless
    // `change` returns false. Returns false (and sets `error`) when the state cannot be kept.
    bool update(const std::function<bool(SimState&)>& change, std::string& error);

  private:
    std::filesystem::path state_file_;
    std::filesystem::path lock_file_;
};

nlohmann::json to_json(const SimState& state);
SimState state_from_json(const nlohmann::json& document);

}  // namespace quorvane::simulator

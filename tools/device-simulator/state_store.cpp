#include "state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quorvane::simulator {
namespace {

using nlohmann::json;

// Holds an exclusive flock on the lock file for its lifetime.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) {
            error_ = "cannot open " + path.string() + ": " + std::strerror(errno);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = "cannot lock " + path.string() + ": " + std::strerror(errno);
                return;
            }
        }
        locked_ = true;
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // closing releases the lock
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return locked_; }
    const std::string& error() const { return error_; }

  private:
    int fd_;
    bool locked_ = false;
    std::string error_;
};

json coordinates_json(const Coordinates& point) {
    return {{"latitude", point.latitude}, {"longitude", point.longitude}};
}

std::optional<bool> optional_bool(const json& object, const char* key) {
    if (object.contains(key) && object.at(key).is_boolean()) {
        return object.at(key).get<bool>();
    }
    return std::nullopt;
}

json session_json(const Session& session) {
    return {{"udid", session.udid},
            {"owner_pid", session.owner_pid},
            {"params", session.params},
            {"started_ms", session.started_ms},
            {"paused", session.paused},
            {"paused_at_ms", session.paused_at_ms},
            {"paused_total_ms", session.paused_total_ms}};
}

Session session_from_json(const json& value) {
    Session session;
    session.udid = value.value("udid", "");
    session.owner_pid = value.value("owner_pid", 0);
    session.params = value.value("params", json::object());
    session.started_ms = value.value("started_ms", std::int64_t{0});
    session.paused = value.value("paused", false);
    session.paused_at_ms = value.value("paused_at_ms", std::int64_t{0});
    session.paused_total_ms = value.value("paused_total_ms", std::int64_t{0});
    return session;
}

bool write_file(const std::filesystem::path& target, const std::string& text, std::string& error) {
    const auto temporary = target.string() + "." + std::to_string(::getpid()) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            error = "cannot write " + temporary;
            return false;
        }
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        error = "cannot replace " + target.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

json to_json(const SimState& state) {
    json phones = json::object();
    for (const auto& [udid, phone] : state.phones) {
        json entry = json::object();
        if (phone.paired) {
            entry["paired"] = *phone.paired;
        }
        if (phone.developer_image_mounted) {
            entry["developer_image_mounted"] = *phone.developer_image_mounted;
        }
        entry["location"] = phone.location ? coordinates_json(*phone.location) : json();
        phones[udid] = entry;
    }
    return {{"calls", state.calls},
            {"total_calls", state.total_calls},
            {"phones", phones},
            {"session", state.session ? session_json(*state.session) : json()}};
}

SimState state_from_json(const json& document) {
    SimState state;
    if (!document.is_object()) {
        return state;
    }
    if (document.contains("calls") && document.at("calls").is_object()) {
        for (const auto& [method, count] : document.at("calls").items()) {
            if (count.is_number_unsigned()) {
                state.calls[method] = count.get<std::uint64_t>();
            }
        }
    }
    state.total_calls = document.value("total_calls", std::uint64_t{0});
    if (document.contains("phones") && document.at("phones").is_object()) {
        for (const auto& [udid, entry] : document.at("phones").items()) {
            PhoneState phone;
            phone.paired = optional_bool(entry, "paired");
            phone.developer_image_mounted = optional_bool(entry, "developer_image_mounted");
            if (entry.contains("location") && entry.at("location").is_object()) {
                const json& location = entry.at("location");
                phone.location =
                    Coordinates{location.value("latitude", 0.0), location.value("longitude", 0.0)};
            }
            state.phones[udid] = phone;
        }
    }
    if (document.contains("session") && document.at("session").is_object()) {
        state.session = session_from_json(document.at("session"));
    }
    return state;
}

StateStore::StateStore(std::filesystem::path state_file, std::filesystem::path lock_file)
    : state_file_(std::move(state_file)), lock_file_(std::move(lock_file)) {}

bool StateStore::update(const std::function<bool(SimState&)>& change, std::string& error) {
    FileLock lock(lock_file_);
    if (!lock.locked()) {
        error = lock.error();
        return false;
    }
    SimState state;
    std::ifstream in(state_file_, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        // A damaged state file starts the phones afresh rather than wedging every worker.
        state = state_from_json(json::parse(text.str(), nullptr, false));
    }
    if (!change(state)) {
        return true;
    }
    return write_file(state_file_, to_json(state).dump(2) + "\n", error);
}

}  // namespace quorvane::simulator

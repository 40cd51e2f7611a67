// The request log that tests read: every raw request line and what happened to the process.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvane::simulator {

class RequestLog {
  public:
    explicit RequestLog(const std::filesystem::path& path);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Appends one entry: `fields` plus "event", "pid", "pgid" and "time_ms". Each entry is one
    // write on a descriptor opened for appending, so entries of several workers never interleave.
    void append(const std::string& event, nlohmann::json fields = nlohmann::json::object());

  private:
    int fd_;
};

}  // namespace quorvane::simulator

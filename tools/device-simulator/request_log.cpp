#include "request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

namespace quorvane::simulator {

RequestLog::RequestLog(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}

RequestLog::~RequestLog() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RequestLog::append(const std::string& event, nlohmann::json fields) {
    if (fd_ < 0) {
        return;
    }
    fields["event"] = event;
    fields["pid"] = ::getpid();
    fields["pgid"] = ::getpgrp();
    fields["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Raw request lines may hold bytes that are not UTF-8; replace them rather than fail.
    const std::string line =
        fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace quorvane::simulator

#include "stderr_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"

namespace quorvane::worker_detail {

namespace {

constexpr std::size_t kStderrReadBytes = 2'048;
constexpr std::size_t kStderrLimitBytes = 131'072;

}  // namespace

StderrCapture::StderrCapture(UniqueFd fd) : fd_(std::move(fd)), tail_(kStderrLimitBytes) {
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    try {
        thread_ = std::thread([this] { drain(); });
    } catch (...) {
        ::close(stop_[0]);
        ::close(stop_[1]);
        throw;
    }
}

StderrCapture::~StderrCapture() {
    stop();
    ::close(stop_[0]);
    ::close(stop_[1]);
}

void StderrCapture::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        (void)write_without_sigpipe(stop_[1], &byte, 1);
        thread_.join();
    }
}

std::string StderrCapture::text() const {
    std::lock_guard lock(mutex_);
    return utf8::sanitize(tail_.bytes());
}

void StderrCapture::wait_for_end(runtime::Deadline deadline) const {
    std::unique_lock lock(mutex_);
    ended_.wait_until(lock, deadline, [this] { return ended_flag_; });
}

void StderrCapture::drain() {
    std::array<char, kStderrReadBytes> chunk;
    std::array<pollfd, 2> entries{pollfd{fd_.get(), POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
    for (;;) {
        const ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
        if (n > 0) {
            std::lock_guard lock(mutex_);
            tail_.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) {
                break;
            }
            if (entries[1].revents != 0) {
                break;  // stopped
            }
            continue;
        }
        break;  // end of stream or a read error: what was captured stays
    }
    std::lock_guard lock(mutex_);
    ended_flag_ = true;
    ended_.notify_all();
}

}  // namespace quorvane::worker_detail

// The installer's hold on open files: a descriptor closed when it goes, and the text of an errno.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace quorvane::desktop::update_detail {

// An open file descriptor, closed when this goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

inline std::string errno_text(int error) {
    return std::strerror(error);
}

}  // namespace quorvane::desktop::update_detail

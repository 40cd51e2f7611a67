#include "runtime/parker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace quorvane::runtime {

Parker& Parker::current() {
    thread_local Parker parker;
    return parker;
}

Parker::Parker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

Parker::~Parker() {
    ::close(fd_);
}

void Parker::unpark() {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated, which still wakes the owner.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Parker::consume() {
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void Parker::park_until(Deadline deadline) {
    pollfd entry{fd_, POLLIN, 0};
    const timespec timeout = remaining_until(deadline);
    const bool forever = deadline == Deadline::max();
    const int ready = ::ppoll(&entry, 1, forever ? nullptr : &timeout, nullptr);
    if (ready > 0) {
        consume();
    }
}

timespec remaining_until(Deadline deadline) {
    const auto now = Clock::now();
    if (deadline <= now) {
        return timespec{0, 0};
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const long long cap = 60LL * 60 * 24 * 365;
    if (seconds.count() >= cap) {
        return timespec{static_cast<time_t>(cap), 0};
    }
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((left - seconds).count())};
}

Deadline deadline_after(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) {
        return Deadline::max();
    }
    return now + limit;
}

}  // namespace quorvane::runtime

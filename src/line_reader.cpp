/*
 * Cuts the bytes of a descriptor into lines: buffered bytes are used up before the next read, and
 * a line that spans reads is gathered in partial_. On need_more that state stays, so the next call
 * carries on where this one stopped.
 */
#include "line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "worker_protocol.hpp"

namespace quorvane::worker_detail {

namespace {

constexpr std::size_t kStdoutBufferBytes = 65'536;  // a whole pipe's worth

}  // namespace

LineReader::LineReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[kStdoutBufferBytes]) {}

LineReader::Status LineReader::next_line(std::string_view& line, int& error) {
    if (assembled_) {
        release_line();
    }
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.get() + begin_;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
            // With "ab\ncd" buffered, take is 3 and the view covers "ab\n"; the next call takes 2
            // and keeps "cd" in partial_.
            const std::size_t take = feed ? (feed - start) + 1 : end_ - begin_;
            // Checked before the append, so partial_ never outgrows the limit, which counts the
            // line feed.
            if (partial_.size() + take > kMaxWorkerLineBytes) {
                return Status::oversized;
            }
            begin_ += take;
            if (feed && partial_.empty()) {
                line = std::string_view(start, take);
                return Status::line;
            }
            partial_.append(start, take);
            if (feed) {
                assembled_ = true;
                line = partial_;
                return Status::line;
            }
            continue;
        }
        // Once ended_ is set, later calls give the same status without another read.
        if (ended_) {
            return partial_.empty() ? Status::ended_before_line : Status::incomplete;
        }
        const ssize_t n = ::read(fd_.get(), buffer_.get(), kStdoutBufferBytes);
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        } else if (n == 0) {
            ended_ = true;
        } else if (errno == EAGAIN) {
            return Status::need_more;
        } else if (errno != EINTR) {
            error = errno;
            return Status::failed;
        }
    }
}

void LineReader::release_line() {
    assembled_ = false;
    // clear() keeps the capacity, so a long line's memory is freed by replacing the string.
    if (partial_.capacity() > kStdoutBufferBytes) {
        partial_ = std::string();
    } else {
        partial_.clear();
    }
}

}  // namespace quorvane::worker_detail

// Buffered reading of the worker's output, one line at a time, without blocking. Reads as much as
// the pipe holds at once; a line that lies whole in the buffer is handed out in place.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "process.hpp"

namespace quorvane::worker_detail {

class LineReader {
  public:
    enum class Status { line, need_more, ended_before_line, oversized, incomplete, failed };

    // `fd` is non-blocking.
    explicit LineReader(UniqueFd fd);

    int fd() const { return fd_.get(); }

    // On `line`, sets `line` to the next line, its line feed included; the view holds until the
    // next call or release_line(). need_more: wait for the descriptor and call again. failed:
    // `error` holds the read's errno. A line longer than the longest worker line is `oversized`.
    Status next_line(std::string_view& line, int& error);

    // Lets go of a line that had to be put together from several reads; a long one's memory
    // goes back at once.
    void release_line();

  private:
    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
    std::string partial_;     // a line begun in an earlier read
    bool assembled_ = false;  // partial_ holds the line last handed out
};

}  // namespace quorvane::worker_detail

// The worker's standard error, kept for the details of a failure: the newest bytes, filled by a
// drain thread of its own so that a chatty worker never blocks on a full pipe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "process.hpp"
#include "runtime/parker.hpp"

namespace quorvane::worker_detail {

class StderrCapture {
  public:
    // Starts draining `fd` (non-blocking) at once; throws std::system_error when it cannot.
    explicit StderrCapture(UniqueFd fd);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the drain; what was captured stays.
    void stop();

    // Everything still held, as text with invalid UTF-8 replaced.
    std::string text() const;

    // Waits until the stream has ended, at most until the deadline.
    void wait_for_end(runtime::Deadline deadline) const;

  private:
    void drain();

    UniqueFd fd_;
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    ByteTail tail_;            // guarded by mutex_
    bool ended_flag_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace quorvane::worker_detail

// One running instance per user, without a session bus: the first launch holds a lock file and
// listens on a Unix socket; a later launch finds the lock taken, hands its arguments and working
// directory over the socket and ends.
//
// The socket has an abstract address (no file), so it fits however long the directory's path is:
// a name of 128 random bits that the first launch writes into the lock file, which only this user
// can read. Abstract names are open to every user of the machine, so each end checks that the
// other is this user's process before it reads or writes anything. When the lock file does not
// give the address (it cannot be read, something overwrote it, or nobody answers at the address it
// names), a later launch looks for the process of this user that holds the lock and listens on an
// instance address.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/error.hpp"

namespace quorvane::desktop {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstanceGuard {
  public:
    // Called on the guard's own thread for each later launch.
    using Listener = std::function<void(SecondLaunch)>;

    struct Outcome {
        std::unique_ptr<SingleInstanceGuard> guard;  // set when this process is the first
        bool handed_over = false;                    // a running instance took our launch
    };

    // `dir` is private to the user (see instance_runtime_dir). `handover_timeout` bounds how long
    // a later launch waits for the running instance to answer.
    static DesktopResult<Outcome> acquire(
        const std::filesystem::path& dir, const SecondLaunch& self, Listener listener,
        std::chrono::milliseconds handover_timeout = std::chrono::seconds(5));

    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  private:
    SingleInstanceGuard() = default;
    void serve();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    Listener listener_;
    std::thread thread_;
};

}  // namespace quorvane::desktop

#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace quorvane::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 2000;

bool make_address(const fs::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until end of input, within the time limit and the size limit.
bool read_all(int fd, std::string& out, int timeout_ms) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kMaxMessage)
            return false;
    }
}

// Connects to the running instance, retrying while it is still starting up.
int connect_with_retry(const sockaddr_un& address, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

DesktopResult<bool> hand_over(const fs::path& socket_path, const SecondLaunch& self,
                              std::chrono::milliseconds timeout) {
    sockaddr_un address;
    if (!make_address(socket_path, address)) {
        return DesktopError{"The instance socket path is too long: " + socket_path.string()};
    }
    int fd = connect_with_retry(address, timeout);
    if (fd < 0) {
        return DesktopError{"Quorvane is already running but does not answer."};
    }
    nlohmann::json message = {{"args", self.args}, {"cwd", self.cwd}};
    std::string reply;
    bool ok = write_all(fd, message.dump()) && shutdown(fd, SHUT_WR) == 0 &&
              read_all(fd, reply, static_cast<int>(timeout.count()));
    close(fd);
    if (!ok || reply != "ok\n") {
        return DesktopError{"Quorvane is already running but did not take this launch."};
    }
    return true;
}

}  // namespace

DesktopResult<SingleInstanceGuard::Outcome> SingleInstanceGuard::acquire(
    const fs::path& dir, const SecondLaunch& self, Listener listener,
    std::chrono::milliseconds handover_timeout) {
    const fs::path lock_path = dir / "instance.lock";
    const fs::path socket_path = dir / "instance.sock";
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        return DesktopError{"Cannot open " + lock_path.string() + ": " + std::strerror(errno)};
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd);
        if (errno != EWOULDBLOCK) {
            return DesktopError{"Cannot lock " + lock_path.string() + ": " + std::strerror(errno)};
        }
        auto handed = hand_over(socket_path, self, handover_timeout);
        if (!handed.ok())
            return handed.error();
        return Outcome{nullptr, true};
    }

    std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
    guard->lock_fd_ = lock_fd;
    guard->socket_path_ = socket_path;
    guard->listener_ = std::move(listener);
    sockaddr_un address;
    if (!make_address(socket_path, address)) {
        return DesktopError{"The instance socket path is too long: " + socket_path.string()};
    }
    // A socket left by a crashed instance: we hold the lock, so nobody listens on it.
    unlink(socket_path.c_str());
    guard->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (guard->listen_fd_ < 0 ||
        bind(guard->listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(guard->listen_fd_, 8) != 0 || pipe2(guard->wake_pipe_, O_CLOEXEC) != 0) {
        return DesktopError{"Cannot listen on " + socket_path.string() + ": " +
                            std::strerror(errno)};
    }
    guard->thread_ = std::thread([g = guard.get()] { g->serve(); });
    return Outcome{std::move(guard), false};
}

void SingleInstanceGuard::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int peer = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        // Only launches of the same user may hand over.
        ucred credentials{};
        socklen_t length = sizeof credentials;
        std::string message;
        if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
            credentials.uid == getuid() && read_all(peer, message, kPeerTimeoutMs)) {
            auto json = nlohmann::json::parse(message, nullptr, false);
            if (json.is_object() && json.value("args", nlohmann::json()).is_array() &&
                json.value("cwd", nlohmann::json()).is_string()) {
                SecondLaunch launch;
                for (const auto& arg : json["args"]) {
                    if (arg.is_string())
                        launch.args.push_back(arg.get<std::string>());
                }
                launch.cwd = json["cwd"].get<std::string>();
                write_all(peer, "ok\n");
                if (listener_)
                    listener_(std::move(launch));
            }
        }
        close(peer);
    }
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (thread_.joinable()) {
        char byte = 0;
        (void)!write(wake_pipe_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]}) {
        if (fd >= 0)
            close(fd);
    }
    if (listen_fd_ >= 0)
        unlink(socket_path_.c_str());
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

}  // namespace quorvane::desktop

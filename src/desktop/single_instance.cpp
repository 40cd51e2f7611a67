#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/random.hpp"

namespace quorvane::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 2000;

// "quorvane-instance-" and 32 hexadecimal digits: what the lock file holds while an instance runs.
constexpr std::string_view kAddressPrefix = "quorvane-instance-";
constexpr std::size_t kAddressSize = kAddressPrefix.size() + 32;

bool is_address(std::string_view name) {
    return name.size() == kAddressSize && name.starts_with(kAddressPrefix) &&
           name.substr(kAddressPrefix.size()).find_first_not_of("0123456789abcdef") ==
               std::string_view::npos;
}

// The abstract socket address of `name`: a NUL, then the name, no terminator.
socklen_t make_address(std::string_view name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The address the running instance wrote into the lock file, if it has written one yet.
std::optional<std::string> read_address(int lock_fd) {
    char buffer[kAddressSize + 1];
    ssize_t n = pread(lock_fd, buffer, sizeof buffer, 0);
    if (n != static_cast<ssize_t>(sizeof buffer) || buffer[kAddressSize] != '\n')
        return std::nullopt;
    std::string name(buffer, kAddressSize);
    return is_address(name) ? std::optional(name) : std::nullopt;
}

bool write_address(int lock_fd, const std::string& name) {
    const std::string line = name + "\n";
    return ftruncate(lock_fd, 0) == 0 &&
           pwrite(lock_fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

// The process at the other end of `fd`.
std::optional<ucred> peer_of(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials;
}

// Whether the process at the other end of `fd` is this user's.
bool peer_is_this_user(int fd) {
    const auto peer = peer_of(fd);
    return peer && peer->uid == getuid();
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

// Which file the lock file is, to recognise the process that holds it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

FileId file_id(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

// The process that holds the lock on the file `id`, from the kernel's table of file locks:
// "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the numbers of the device in
// hexadecimal; a waiter's line has "->" after the number.
std::optional<pid_t> lock_holder(FileId id) {
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, kind, mode, access, file;
        long pid = 0;
        if (!(fields >> slot >> kind >> mode >> access >> pid >> file) || kind != "FLOCK")
            continue;
        unsigned device_major = 0, device_minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &device_major, &device_minor, &inode) == 3 &&
            device_major == major(id.device) && device_minor == minor(id.device) &&
            inode == id.inode) {
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

// The addresses that listening sockets of instances have, from the kernel's table of Unix
// sockets ("@" marks an abstract name; flag 0x10000, a socket that accepts connections).
std::vector<std::string> listening_instance_addresses() {
    std::vector<std::string> found;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path))
            continue;
        if (path.size() < 2 || path[0] != '@' ||
            (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) == 0)
            continue;
        if (is_address(std::string_view(path).substr(1)))
            found.push_back(path.substr(1));
    }
    return found;
}

// Connects to `name` if this user's process listens there (and it is `holder`, when given); -1
// otherwise.
int connect_to(const std::string& name, std::optional<pid_t> holder = std::nullopt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address;
    socklen_t length = make_address(name, address);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        const auto peer = peer_of(fd);
        if (peer && peer->uid == getuid() && (!holder || peer->pid == *holder))
            return fd;
    }
    close(fd);
    return -1;
}

// The running instance found without its lock file's word: the process of this user that holds
// the lock and listens on an instance address. -1 when there is none.
int connect_to_holder(FileId lock) {
    const auto holder = lock_holder(lock);
    if (!holder)
        return -1;
    for (const std::string& name : listening_instance_addresses()) {
        if (int fd = connect_to(name, holder); fd >= 0)
            return fd;
    }
    return -1;
}

// How long a launch looks for an instance whose lock file names no address before it says so:
// the instance listens within moments of taking the lock, and writes its address just after.
constexpr auto kFindLimit = std::chrono::seconds(1);

// Connects to the running instance, retrying while it is still starting up: until it has written
// its address, the lock file may hold none or the address of an instance that has ended, which
// nobody, or another user, may listen on. When the lock file names no address (it cannot be read,
// or something overwrote it), or nobody of this user answers at the one it names (a wrong one
// written over it), the instance is looked for by its socket as well.
DesktopResult<int> connect_with_retry(int lock_fd, const fs::path& lock_path,
                                      std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    struct stat info {};
    const auto lock = fstat(lock_fd, &info) == 0 ? std::optional(file_id(info)) : std::nullopt;
    for (;;) {
        const auto name = read_address(lock_fd);
        if (name) {
            if (int fd = connect_to(*name); fd >= 0)
                return fd;
        }
        if (lock) {
            if (int fd = connect_to_holder(*lock); fd >= 0)
                return fd;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!name && now >= std::min(deadline, start + kFindLimit))
            return DesktopError{"Quorvane is already running, but its lock file " +
                                lock_path.string() +
                                " cannot be read, so this launch cannot "
                                "reach it."};
        if (now >= deadline)
            return DesktopError{"Quorvane is already running but does not answer."};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Hands this launch to the instance at the other end of `fd`, and closes it.
DesktopResult<bool> hand_over(int fd, const SecondLaunch& self, std::chrono::milliseconds timeout) {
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
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        const int reason = errno;
        // A lock file this user may no longer open: an instance that still holds it is reached
        // all the same.
        struct stat info {};
        if (reason == EACCES && lstat(lock_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (int fd = connect_to_holder(file_id(info)); fd >= 0) {
                auto handed = hand_over(fd, self, handover_timeout);
                if (!handed.ok())
                    return handed.error();
                return Outcome{nullptr, true};
            }
        }
        return DesktopError{"Cannot open " + lock_path.string() + ": " + std::strerror(reason)};
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            close(lock_fd);
            return DesktopError{"Cannot lock " + lock_path.string() + ": " + std::strerror(errno)};
        }
        auto connected = connect_with_retry(lock_fd, lock_path, handover_timeout);
        close(lock_fd);
        if (!connected.ok())
            return connected.error();
        auto handed = hand_over(connected.value(), self, handover_timeout);
        if (!handed.ok())
            return handed.error();
        return Outcome{nullptr, true};
    }

    std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
    guard->lock_fd_ = lock_fd;
    guard->listener_ = std::move(listener);
    // A name nobody can guess, so that no other user can take it first; it is written only once
    // the socket listens, so a later launch that reads it finds it answering.
    const std::string name = std::string(kAddressPrefix) + random_hex(16);
    sockaddr_un address;
    socklen_t length = make_address(name, address);
    guard->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (guard->listen_fd_ < 0 ||
        bind(guard->listen_fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(guard->listen_fd_, 8) != 0 || pipe2(guard->wake_pipe_, O_CLOEXEC) != 0) {
        return DesktopError{"Cannot listen for later launches: " +
                            std::string(std::strerror(errno))};
    }
    if (!write_address(lock_fd, name)) {
        return DesktopError{"Cannot write " + lock_path.string() + ": " + std::strerror(errno)};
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
        std::string message;
        if (peer_is_this_user(peer) && read_all(peer, message, kPeerTimeoutMs)) {
            auto read = read_json<nlohmann::json>(message);
            const nlohmann::json json = read ? std::move(read).value() : nlohmann::json();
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
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

}  // namespace quorvane::desktop

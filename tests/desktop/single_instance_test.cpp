#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/bounded_json.hpp"
#include "desktop/paths.hpp"

namespace quorvane::desktop {
namespace {
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvane-instance-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SecondLaunch> launches;

    SingleInstanceGuard::Listener listener() {
        return [this](SecondLaunch launch) {
            std::lock_guard lock(mutex);
            launches.push_back(std::move(launch));
            changed.notify_all();
        };
    }
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverItsArgumentsAndWorkingDirectory) {
    auto first = SingleInstanceGuard::acquire(dir, {{}, "/"}, listener());
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first->guard);
    EXPECT_FALSE(first->handed_over);

    auto second = SingleInstanceGuard::acquire(dir, {{"--flag", "é x"}, "/home/someone"}, nullptr);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->guard);

    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !launches.empty(); });
    EXPECT_EQ(launches[0].args, (std::vector<std::string>{"--flag", "é x"}));
    EXPECT_EQ(launches[0].cwd, "/home/someone");
}

TEST_F(SingleInstanceTest, TheNextLaunchAfterTheFirstEndsBecomesTheFirst) {
    {
        auto first = SingleInstanceGuard::acquire(dir, {}, listener());
        ASSERT_TRUE(first.ok() && first->guard);
    }
    // The address an ended instance left in the lock file does not matter.
    auto next = SingleInstanceGuard::acquire(dir, {}, listener());
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_TRUE(next->guard);
    // A lock file with anything in it, left by a crash, does not matter either.
    next->guard.reset();
    std::ofstream(dir / "instance.lock") << "quorvane-instance-" << std::string(32, 'f') << "\n";
    auto after_crash = SingleInstanceGuard::acquire(dir, {}, listener());
    ASSERT_TRUE(after_crash.ok()) << after_crash.error().message;
    EXPECT_TRUE(after_crash->guard);
}

// The socket's address does not depend on the directory's path: any length hands over (a path
// in the file system could not exceed 107 bytes).
TEST_F(SingleInstanceTest, ADirectoryWithALongPathStillHandsOver) {
    fs::path deep = dir;
    while (deep.string().size() < 200)
        deep /= std::string(40, 'd');
    fs::create_directories(deep);
    ASSERT_GE(deep.string().size(), 200u);
    auto first = SingleInstanceGuard::acquire(deep, {}, listener());
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first->guard);
    auto second = SingleInstanceGuard::acquire(deep, {{"--again"}, "/"}, nullptr);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_TRUE(second->handed_over);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !launches.empty(); });
    EXPECT_EQ(launches[0].args, (std::vector<std::string>{"--again"}));
}

// Abstract socket names are open to every user. Another user who listens on the address in the
// lock file (one left by an ended instance, which that user saw in use) gets no byte of a launch:
// the launch checks who answers before it writes.
TEST_F(SingleInstanceTest, AnotherUserListeningOnTheAddressGetsNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    const std::string name = "quorvane-instance-" + std::string(32, 'a');
    int lock_fd = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);  // an instance that is still starting up
    const std::string line = name + "\n";
    ASSERT_EQ(write(lock_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));

    int ready[2];
    int received[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(received), 0);
    const pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // Only calls that are safe after fork in a process with threads.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd, 8) != 0)
            _exit(1);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        long total = 0;
        for (int i = 0; i < 50; ++i) {
            int peer = accept(fd, nullptr, nullptr);
            if (peer < 0)
                break;
            (void)!write(peer, "ok\n", 3);
            char buffer[256];
            ssize_t n;
            while ((n = read(peer, buffer, sizeof buffer)) > 0)
                total += n;
            close(peer);
            (void)!write(received[1], &total, sizeof total);
        }
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    auto second = SingleInstanceGuard::acquire(dir, {{"--secret"}, "/home/someone"}, nullptr,
                                               std::chrono::milliseconds(500));
    EXPECT_FALSE(second.ok()) << "handed over to another user";
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    close(ready[1]);
    close(received[1]);
    long total = 0;
    long counted = 0;
    while (read(received[0], &counted, sizeof counted) == sizeof counted)
        total = counted;
    EXPECT_EQ(total, 0) << "the squatter read the launch";
    for (int fd : {ready[0], received[0], lock_fd})
        close(fd);
}

TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersIsAnErrorNotAHang) {
    int fd = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // held, but nobody listens
    auto second = SingleInstanceGuard::acquire(dir, {}, nullptr, std::chrono::milliseconds(200));
    EXPECT_FALSE(second.ok());
    close(fd);
}

// A message nested deeper than any launch writes is refused while it is read, never built (a copy
// of a value half a million deep would end the running instance): it is not taken, and the
// instance goes on taking launches.
TEST_F(SingleInstanceTest, AMessageNestedTooDeepIsRefusedAndTheInstanceLives) {
    auto first = SingleInstanceGuard::acquire(dir, {}, listener());
    ASSERT_TRUE(first.ok() && first->guard);
    std::string name;
    std::getline(std::ifstream(dir / "instance.lock"), name);
    // What the instance answers to a message whose one argument nests `depth` levels below the
    // message and its "args" (nothing: not taken).
    const auto send_nested = [&](std::size_t depth) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        const std::string message =
            R"({"args":[)" + std::string(depth, '[') + std::string(depth, ']') + R"(],"cwd":"/"})";
        for (std::size_t done = 0; done < message.size();) {
            const ssize_t n = send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        std::string reply;
        char buffer[64];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        return reply;
    };
    EXPECT_EQ(send_nested(kMaxJsonDepth - 2), "ok\n");  // 256 levels in all: taken
    EXPECT_EQ(send_nested(kMaxJsonDepth - 1), "");
    EXPECT_EQ(send_nested(524'248), "");  // as long as a message may be

    auto second = SingleInstanceGuard::acquire(dir, {{"--after"}, "/"}, nullptr);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_TRUE(second->handed_over);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return launches.size() == 2; });
    EXPECT_TRUE(launches[0].args.empty());  // the one at the bound, whose argument is no text
    EXPECT_EQ(launches[1].args, (std::vector<std::string>{"--after"}));
}

// The running instance is found by its socket when its lock file does not say where it listens:
// the file cannot be read, or names an address nobody answers on.
TEST_F(SingleInstanceTest, ALockFileThatDoesNotLeadToTheInstanceStillReachesIt) {
    const fs::path lock = dir / "instance.lock";
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"overwritten", [&] { std::ofstream(lock) << "not an address\n"; }},
        {"emptied", [&] { std::ofstream{lock}; }},
        {"cut short", [&] { std::ofstream(lock) << "quorvane-instance-0123"; }},
        // Not readable by its owner (root reads it all the same).
        {"made unreadable", [&] { fs::permissions(lock, fs::perms::none); }},
        {"naming an address nothing listens on",
         [&] { std::ofstream(lock) << "quorvane-instance-" << std::string(32, '0') << "\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = SingleInstanceGuard::acquire(dir, {}, listener());
        ASSERT_TRUE(first.ok() && first->guard);
        c.damage();
        auto second = SingleInstanceGuard::acquire(dir, {{c.name}, "/"}, nullptr);
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_TRUE(second->handed_over);
        {
            std::unique_lock wait(mutex);
            changed.wait(wait, [&] { return !launches.empty(); });
            EXPECT_EQ(launches[0].args, (std::vector<std::string>{c.name}));
            launches.clear();
        }
        first->guard.reset();
        fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
    }
}

// A lock held by nobody that can be found: the launch says what is wrong, at once when the lock
// file names no address, after the time it gives an answer when the address it names is silent. An
// instance of this user elsewhere (another runtime directory) is not taken for it.
TEST_F(SingleInstanceTest, ALockThatNamesNoReachableInstanceSaysWhatIsWrong) {
    fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    auto other = SingleInstanceGuard::acquire(elsewhere, {}, listener());
    ASSERT_TRUE(other.ok() && other->guard);

    const fs::path lock = dir / "instance.lock";
    struct Case {
        std::string content;  // of the lock file
        std::chrono::milliseconds timeout;
        std::string error;
    };
    const Case cases[] = {
        {"garbage\n", std::chrono::seconds(60),
         "Quorvane is already running, but its lock file " + lock.string() +
             " cannot be read, so this launch cannot reach it."},
        {"quorvane-instance-" + std::string(32, '0') + "\n", std::chrono::milliseconds(300),
         "Quorvane is already running but does not answer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The lock's holder is a process of its own that listens nowhere (this process listens
        // for the other directory's instance).
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // Only calls that are safe after fork in a process with threads.
            int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || flock(fd, LOCK_EX) != 0 ||
                write(fd, c.content.data(), c.content.size()) !=
                    static_cast<ssize_t>(c.content.size()))
                _exit(1);
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        auto second = SingleInstanceGuard::acquire(dir, {}, nullptr, c.timeout);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message, c.error);
    }
    std::lock_guard held(mutex);
    EXPECT_TRUE(launches.empty()) << "handed to another instance";
}

TEST(InstanceRuntimeDir, IsCreatedPrivateAndRefusedWhenShared) {
    char pattern[] = "/tmp/quorvane-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path runtime = pattern;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string saved_value = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    auto dir = instance_runtime_dir("app.quorvane.desktop");
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    EXPECT_EQ(dir.value(), runtime / "app.quorvane.desktop");
    struct stat info {};
    ASSERT_EQ(stat(dir.value().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    chmod(dir.value().c_str(), 0777);
    EXPECT_FALSE(instance_runtime_dir("app.quorvane.desktop").ok());

    if (saved) {
        setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(runtime);
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
  public:
    void set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(InstanceRuntimeDir, WithoutARuntimeDirectoryItLivesInTheApplicationsOwnData) {
    char pattern[] = "/tmp/quorvane-noruntime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    fs::create_directories(base / "tmp");
    // The old fixed name in the shared temporary directory, already taken and open to all.
    const fs::path taken = base / "tmp" / ("app.quorvane.desktop-" + std::to_string(getuid()));
    fs::create_directories(taken);
    chmod(taken.c_str(), 0777);
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", nullptr);
    env.set("TMPDIR", (base / "tmp").c_str());
    env.set("XDG_DATA_HOME", (base / "data").c_str());

    auto dir = instance_runtime_dir("app.quorvane.desktop");
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    EXPECT_EQ(dir.value(), base / "data" / "app.quorvane.desktop" / "instance");
    struct stat info {};
    ASSERT_EQ(lstat(dir.value().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, getuid());
    // The guard works there.
    auto outcome = SingleInstanceGuard::acquire(dir.value(), {}, [](SecondLaunch) {});
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_TRUE(outcome.value().guard);
    outcome.value().guard.reset();

    // A link planted in its place is refused, not followed.
    fs::remove_all(dir.value());
    fs::create_directory_symlink(taken, dir.value());
    EXPECT_FALSE(instance_runtime_dir("app.quorvane.desktop").ok());
    fs::remove_all(base);
}

}  // namespace
}  // namespace quorvane::desktop

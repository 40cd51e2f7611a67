#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <mutex>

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
    EXPECT_FALSE(fs::exists(dir / "instance.sock"));
    // A socket file left by a crashed instance does not matter either.
    std::ofstream(dir / "instance.sock") << "stale";
    auto next = SingleInstanceGuard::acquire(dir, {}, listener());
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_TRUE(next->guard);
}

TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersIsAnErrorNotAHang) {
    int fd = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // held, but nobody listens
    auto second = SingleInstanceGuard::acquire(dir, {}, nullptr, std::chrono::milliseconds(200));
    EXPECT_FALSE(second.ok());
    close(fd);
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

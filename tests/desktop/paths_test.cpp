// The application's own directories on disk are this user's alone, however they came to be.
#include "desktop/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Sets the usual umask for one scope.
class UsualUmask {
  public:
    UsualUmask() : saved_(umask(022)) {}
    ~UsualUmask() { umask(saved_); }
    UsualUmask(const UsualUmask&) = delete;
    UsualUmask& operator=(const UsualUmask&) = delete;

  private:
    mode_t saved_;
};

TEST(PrivateDir, TheApplicationsDirectoriesAreMadeAndKeptPrivate) {
    UsualUmask umask_022;
    struct Case {
        const char* name;
        std::function<void(const fs::path& base)> before;  // what exists already
        const char* dir;                                   // under base
        bool made;
        std::vector<std::pair<const char*, unsigned>> modes;  // under base, after
    };
    const std::vector<Case> cases = {
        {"missing, with the directories on its way",
         [](const fs::path&) {},
         "share/app",
         true,
         {{"share", 0700}, {"share/app", 0700}}},
        {"left 0755 by an older version, with a file in it",
         [](const fs::path& base) {
             fs::create_directories(base / "app");
             chmod((base / "app").c_str(), 0755);
             std::ofstream(base / "app" / "local-storage") << "places";
             chmod((base / "app" / "local-storage").c_str(), 0644);
         },
         "app",
         true,
         {{"app", 0700}, {"app/local-storage", 0644}}},
        {"open to its group",
         [](const fs::path& base) { mkdir((base / "app").c_str(), 0750); },
         "app",
         true,
         {{"app", 0700}}},
        {"already private",
         [](const fs::path& base) { mkdir((base / "app").c_str(), 0700); },
         "app",
         true,
         {{"app", 0700}}},
        {"a directory on its way that exists is not the application's: left as it is",
         [](const fs::path& base) {
             mkdir((base / "share").c_str(), 0755);
             chmod((base / "share").c_str(), 0755);
         },
         "share/app",
         true,
         {{"share", 0755}, {"share/app", 0700}}},
        {"a link the user made to a directory of theirs",
         [](const fs::path& base) {
             mkdir((base / "elsewhere").c_str(), 0755);
             fs::create_directory_symlink(base / "elsewhere", base / "app");
         },
         "app",
         true,
         {{"elsewhere", 0700}}},
        {"a file in its place",
         [](const fs::path& base) { std::ofstream(base / "app") << "x"; },
         "app",
         false,
         {}},
        {"under a file",
         [](const fs::path& base) { std::ofstream(base / "share") << "x"; },
         "share/app",
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path base = temp.path();
        c.before(base);
        auto made = make_private_dir(base / c.dir);
        EXPECT_EQ(made.ok(), c.made) << (made.ok() ? "" : made.error().message);
        for (const auto& [path, mode] : c.modes) {
            EXPECT_EQ(mode_of(base / path), mode) << path;
        }
    }
}

TEST(PrivateDir, ADirectoryOfAnotherUserIsRefusedAndLeftAlone) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    test::TempDir temp;
    const fs::path theirs = temp.path() / "Quorvane";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto made = make_private_dir(theirs);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, theirs.string() + " is not a directory of this user.");
    EXPECT_EQ(mode_of(theirs), 0755u);
}

}  // namespace
}  // namespace quorvane::desktop

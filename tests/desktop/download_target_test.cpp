#include "desktop/download_target.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;

// A download directory of its own per case, holding the names already taken.
class DownloadTargetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvane-downloads-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path fresh_dir(const std::vector<std::string>& taken) {
        fs::path dir = root_ / std::to_string(++dirs_);
        fs::create_directories(dir);
        for (const auto& name : taken) {
            if (name.ends_with("/"))
                fs::create_directory(dir / name);
            else
                std::ofstream(dir / name) << "earlier";
        }
        return dir;
    }

    fs::path root_;
    int dirs_ = 0;
};

TEST_F(DownloadTargetTest, TheSuggestedNameStaysInTheDirectoryAndOverwritesNothing) {
    struct Case {
        std::string suggested;
        std::vector<std::string> taken;  // a trailing "/" makes a directory
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"route.gpx", {}, "route.gpx"},
        {"route.gpx", {"route.gpx"}, "route (1).gpx"},
        {"route.gpx", {"route.gpx", "route (1).gpx", "route (3).gpx"}, "route (2).gpx"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"Makefile", {"Makefile"}, "Makefile (1)"},
        {".profile", {".profile"}, ".profile (1)"},
        {"photos", {"photos/"}, "photos (1)"},
        // Only the last component counts.
        {"../../.bashrc", {}, ".bashrc"},
        {"/etc/passwd", {}, "passwd"},
        {"exports/2026/route.gpx", {"route.gpx"}, "route (1).gpx"},
        {"a\\b.txt", {}, "a\\b.txt"},  // not a separator on this system: part of the name
        // Nothing usable as a name.
        {"", {}, "download"},
        {".", {}, "download"},
        {"..", {}, "download"},
        {"exports/..", {}, "download"},
        {"exports/", {"download"}, "download (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("suggested \"" + c.suggested + "\"");
        const fs::path dir = fresh_dir(c.taken);
        const fs::path target = download_target(dir, c.suggested);
        EXPECT_EQ(target.parent_path(), dir);
        EXPECT_EQ(target.filename().string(), c.expected);
        EXPECT_FALSE(fs::exists(target));
    }
}

}  // namespace
}  // namespace quorvane::desktop

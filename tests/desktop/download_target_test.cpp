#include "desktop/download_target.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

    // Stages a download with `content` as the web view would write it, then places it.
    fs::path save(const fs::path& dir, const std::string& suggested, const std::string& content) {
        auto staged = stage_download(dir, suggested);
        EXPECT_TRUE(staged.ok()) << staged.error().message;
        if (!staged.ok())
            return {};
        std::ofstream(staged.value().file) << content;
        auto placed = place_download(staged.value(), dir, suggested);
        EXPECT_TRUE(placed.ok()) << placed.error().message;
        EXPECT_FALSE(fs::exists(staged.value().dir)) << "the staging directory is left";
        return placed.ok() ? placed.value() : fs::path();
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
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
        const fs::path saved = save(dir, c.suggested, "new");
        EXPECT_EQ(saved.parent_path(), dir);
        EXPECT_EQ(saved.filename().string(), c.expected);
        EXPECT_EQ(read(saved), "new");
        for (const auto& name : c.taken) {
            if (!name.ends_with("/")) {
                EXPECT_EQ(read(dir / name), "earlier") << name;
            }
        }
    }
}

// A link in the download directory is a taken name like any other: the download never goes
// where it points, whether that exists or not, and the link stays as it was.
TEST_F(DownloadTargetTest, ALinkIsATakenNameAndIsNeverFollowed) {
    struct Case {
        const char* name;
        bool target_exists;
        bool directory;
    };
    for (const Case& c : std::vector<Case>{
             {"a link that points nowhere", false, false},
             {"a link to a file outside", true, false},
             {"a link to a directory outside", true, true},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir({});
        const fs::path outside = dir.parent_path() / (dir.filename().string() + "-outside");
        if (c.target_exists && c.directory)
            fs::create_directory(outside);
        else if (c.target_exists)
            std::ofstream(outside) << "outside";
        fs::create_symlink(outside, dir / "activity.json");

        const fs::path saved = save(dir, "activity.json", "new");
        EXPECT_EQ(saved, dir / "activity (1).json");
        EXPECT_EQ(read(saved), "new");
        EXPECT_TRUE(fs::is_symlink(dir / "activity.json"));
        EXPECT_EQ(fs::read_symlink(dir / "activity.json"), outside);
        if (!c.target_exists) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        } else if (c.directory) {
            EXPECT_TRUE(fs::is_empty(outside));
        } else {
            EXPECT_EQ(read(outside), "outside");
        }
    }
}

// The name is taken when the download is complete, not when it starts: a link that appears while
// the web view writes is not followed either. Until then the download is out of everyone's reach.
TEST_F(DownloadTargetTest, ALinkPlantedWhileTheDownloadIsWrittenIsNotFollowed) {
    const fs::path dir = fresh_dir({});
    auto staged = stage_download(dir, "route.gpx");
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    struct stat info {};
    ASSERT_EQ(lstat(staged.value().dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(staged.value().dir.parent_path(), dir) << "the same file system: a rename places it";
    std::ofstream(staged.value().file) << "new";

    const fs::path outside = root_ / "planted";
    fs::create_symlink(outside, dir / "route.gpx");
    auto placed = place_download(staged.value(), dir, "route.gpx");
    ASSERT_TRUE(placed.ok()) << placed.error().message;
    EXPECT_EQ(placed.value(), dir / "route (1).gpx");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
}

TEST_F(DownloadTargetTest, AFailedDownloadLeavesNothing) {
    const fs::path dir = fresh_dir({});
    auto staged = stage_download(dir, "route.gpx");
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    std::ofstream(staged.value().file) << "half";
    discard_download(staged.value());
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace quorvane::desktop

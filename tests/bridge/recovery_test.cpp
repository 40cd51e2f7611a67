#include "recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class RecoveryMarkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvane-recovery-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    fs::path root_;
};

TEST_F(RecoveryMarkerTest, CreatesMissingPrivateDirectoryAndWritesExactContent) {
    RecoveryMarker marker(root_ / "a" / "data");
    ASSERT_FALSE(marker.is_present());

    ASSERT_TRUE(marker.mark_required().ok());

    EXPECT_TRUE(marker.is_present());
    EXPECT_EQ(read_file(root_ / "a" / "data" / "location-restore-required.v1"),
              "restore-required\n");
    EXPECT_EQ(mode_of(root_ / "a" / "data"), 0700u);
    EXPECT_EQ(mode_of(marker.path()), 0600u);
    EXPECT_FALSE(fs::exists(marker.temporary_path()));
}

TEST_F(RecoveryMarkerTest, TightensAnExistingDirectoryAndReplacesAnOldMarkerInOneStep) {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    { std::ofstream(root_ / "location-restore-required.v1") << "old content"; }
    RecoveryMarker marker(root_);

    ASSERT_TRUE(marker.mark_required().ok());
    ASSERT_TRUE(marker.mark_required().ok());

    EXPECT_EQ(mode_of(root_), 0700u);
    EXPECT_EQ(read_file(marker.path()), "restore-required\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "one marker and no temporary file";
}

TEST_F(RecoveryMarkerTest, ReusesALeftOverTemporaryFile) {
    { std::ofstream(root_ / "location-restore-required.v1.tmp") << "a much longer left-over text"; }
    RecoveryMarker marker(root_);
    ASSERT_TRUE(marker.mark_required().ok());
    EXPECT_EQ(read_file(marker.path()), "restore-required\n");
    EXPECT_FALSE(fs::exists(marker.temporary_path()));
}

TEST_F(RecoveryMarkerTest, ClearRemovesTheMarkerAndAMissingMarkerIsNoError) {
    RecoveryMarker marker(root_);
    ASSERT_TRUE(marker.mark_required().ok());
    ASSERT_TRUE(marker.clear().ok());
    EXPECT_FALSE(fs::exists(marker.path()));
    EXPECT_TRUE(marker.clear().ok());
    EXPECT_TRUE(RecoveryMarker(root_ / "never-created").clear().ok());
}

TEST_F(RecoveryMarkerTest, ADirectoryAtTheMarkerPathIsNoMarker) {
    fs::create_directory(root_ / "location-restore-required.v1");
    EXPECT_FALSE(RecoveryMarker(root_).is_present());
}

TEST_F(RecoveryMarkerTest, ASymbolicLinkToARegularFileCountsAsAMarker) {
    { std::ofstream(root_ / "target") << "x"; }
    fs::create_symlink(root_ / "target", root_ / "location-restore-required.v1");
    EXPECT_TRUE(RecoveryMarker(root_).is_present());
    fs::remove(root_ / "target");
    EXPECT_FALSE(RecoveryMarker(root_).is_present()) << "a dangling link is no marker";
}

TEST_F(RecoveryMarkerTest, FailuresCarryTheFixedMessageAndTheSystemText) {
    // A file where the data directory should be: the directory cannot be created.
    { std::ofstream(root_ / "file") << "x"; }
    RecoveryMarker blocked(root_ / "file" / "data");
    const auto written = blocked.mark_required();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, BridgeErrorCode::Internal);
    EXPECT_EQ(written.error().message, "Quorvane could not update its private recovery state.");
    ASSERT_TRUE(written.error().details.has_value());
    EXPECT_FALSE(written.error().details->empty());

    // A directory at the marker's path cannot be replaced by the rename, and cannot be unlinked.
    fs::create_directory(root_ / "location-restore-required.v1");
    RecoveryMarker marker(root_);
    EXPECT_FALSE(marker.mark_required().ok());
    const auto cleared = marker.clear();
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().message, "Quorvane could not update its private recovery state.");
}

TEST_F(RecoveryMarkerTest, AFailedWriteLeavesAnExistingMarkerAsItWas) {
    RecoveryMarker marker(root_ / "data");
    ASSERT_TRUE(marker.mark_required().ok());
    // The temporary file cannot be opened: a directory stands in its place.
    fs::create_directory(marker.temporary_path());
    EXPECT_FALSE(marker.mark_required().ok());
    EXPECT_TRUE(marker.is_present());
    EXPECT_EQ(read_file(marker.path()), "restore-required\n");
}

}  // namespace
}  // namespace quorvane

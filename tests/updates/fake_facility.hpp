// A scripted self-update facility: what each step answers, hooks that run inside the check, the
// download and the install, and a record of what was asked and which update handles are still alive.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/updater.hpp"

namespace quorvane::testing_support {

// Plain data that a test fills in before the facility is used: FakeUpdater and FakeUpdate hold no
// answers of their own but read these fields anew at each call. An empty optional stands for
// success, or in `offered` for no newer version, and an empty hook is skipped.
struct FacilityScript {
    std::optional<std::string> build_error;
    std::optional<std::string> check_error;
    std::optional<desktop::UpdateInfo> offered;  // none: no newer version
    std::function<void()> during_check;          // while the feed is asked, before it answers

    // Each number is the size of one chunk, not a running total: {3, 5} makes two callbacks, 3
    // then 5, and an archive of 8 bytes.
    std::vector<std::uint64_t> chunks;            // delivered in order
    std::optional<std::uint64_t> content_length;  // what the server announces
    std::optional<std::string> download_error;    // after the chunks
    std::function<void()> during_download;        // after the chunks, before answering
    std::optional<std::string> install_error;
    std::function<void()> during_install;
};

// Must be owned by a shared_ptr, because factory() takes a weak pointer to itself. The updaters
// and updates made from it share that ownership, so script and record outlive a handle that a test
// drops late.
class FakeFacility : public std::enable_shared_from_this<FakeFacility> {
  public:
    FacilityScript script;

    desktop::UpdaterFactory factory();

    // Answers a copy taken under the lock, so a test can look at the entries while another thread
    // is still recording.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void record(std::string entry) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
    }
    int live_handles() const { return live_handles_.load(); }

  private:
    friend class FakeUpdate;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    // Raised and lowered by FakeUpdate's constructor and destructor, so a test can tell whether
    // the code under test has let go of an update handle. It is atomic because handles may end on
    // another thread than the one that asks.
    std::atomic<int> live_handles_{0};
};

class FakeUpdate final : public desktop::Update {
  public:
    FakeUpdate(std::shared_ptr<FakeFacility> facility, desktop::UpdateInfo info)
        : facility_(std::move(facility)), info_(std::move(info)) {
        ++facility_->live_handles_;
    }
    ~FakeUpdate() override { --facility_->live_handles_; }

    const desktop::UpdateInfo& info() const override { return info_; }

    // The "archive" is an unnamed memory file of as many bytes as the chunks add up to.
    desktop::DesktopResult<desktop::VerifiedArchive> download(
        const desktop::ChunkCallback& on_chunk, const desktop::FinishCallback& on_finish) override {
        const FacilityScript& script = facility_->script;
        facility_->record("download " + info_.version);
        std::uint64_t size = 0;
        for (std::uint64_t chunk : script.chunks) {
            size += chunk;
            on_chunk(chunk, script.content_length);
        }
        // The hook runs before the error is looked at, so a scripted failure still goes through
        // it; on_finish is called only when no error is scripted.
        if (script.during_download)
            script.during_download();
        if (script.download_error)
            return desktop::DesktopError{*script.download_error};
        on_finish();
        // The file is unnamed, so nothing is left on disk. A failed memfd_create shows as a
        // negative descriptor, which is tested before ftruncate extends the file with zero bytes
        // to the stated size.
        desktop::VerifiedArchive archive(memfd_create("fake-update", MFD_CLOEXEC), size);
        if (archive.fd() < 0 || ftruncate(archive.fd(), static_cast<off_t>(size)) != 0)
            return desktop::DesktopError{"the fake archive could not be made"};
        return archive;
    }

    desktop::DesktopResult<void> install(const desktop::VerifiedArchive& archive) override {
        const FacilityScript& script = facility_->script;
        facility_->record("install " + info_.version + " (" + std::to_string(archive.size()) +
                          " bytes)");
        if (script.during_install)
            script.during_install();
        if (script.install_error)
            return desktop::DesktopError{*script.install_error};
        return {};
    }

  private:
    std::shared_ptr<FakeFacility> facility_;
    desktop::UpdateInfo info_;
};

class FakeUpdater final : public desktop::Updater {
  public:
    explicit FakeUpdater(std::shared_ptr<FakeFacility> facility) : facility_(std::move(facility)) {}

    desktop::DesktopResult<std::unique_ptr<desktop::Update>> check() override {
        facility_->record("check");
        const FacilityScript& script = facility_->script;
        if (script.during_check)
            script.during_check();
        if (script.check_error)
            return desktop::DesktopError{*script.check_error};
        // A null handle inside a successful result means "no newer version", which is kept apart
        // from a check that failed.
        if (!script.offered)
            return std::unique_ptr<desktop::Update>();
        return std::unique_ptr<desktop::Update>(
            std::make_unique<FakeUpdate>(facility_, *script.offered));
    }

  private:
    std::shared_ptr<FakeFacility> facility_;
};

inline desktop::UpdaterFactory FakeFacility::factory() {
    // Held weakly, so a stored factory does not keep the facility alive; the test must keep it for
    // as long as the factory may be called.
    std::weak_ptr<FakeFacility> weak = weak_from_this();
    return [weak]() -> desktop::DesktopResult<std::unique_ptr<desktop::Updater>> {
        auto facility = weak.lock();
        facility->record("build");
        if (facility->script.build_error)
            return desktop::DesktopError{*facility->script.build_error};
        return std::unique_ptr<desktop::Updater>(std::make_unique<FakeUpdater>(facility));
    };
}

}  // namespace quorvane::testing_support

// The application self-update facility: checks a signed release feed, downloads the offered
// archive with progress callbacks into a temporary file, verifies its minisign signature and what
// it was signed as (version, platform, archive name), and installs it beside the running
// executable. The shell sees only the two abstract classes below, so that tests can replace the
// facility.
//
// The feed is one JSON document (see tests/updates/README.md):
//   {"version": "0.5.0", "notes": "…", "pub_date": "2025-01-31T09:30:00.5+01:00",
//    "platforms": {"linux-x86_64": {"url": "https://…/quorvane.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/error.hpp"

namespace quorvane::desktop {

// A publication date as the feed states it: the civil date and time at its UTC offset.
struct ReleaseDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;  // east of UTC
    bool operator==(const ReleaseDate&) const = default;
};

// RFC 3339 ("2025-01-31T09:30:00.5+01:00", "…Z"); fractions beyond nanoseconds are cut off.
std::optional<ReleaseDate> parse_release_date(std::string_view text);

// What the feed says about an offered version.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<ReleaseDate> date;
};

// Called once per received chunk with its byte count and the total the server announced, if any.
using ChunkCallback =
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once when the transfer has ended successfully, before the signature is verified.
using FinishCallback = std::function<void()>;

// A downloaded archive whose signature verified: an unnamed temporary file that goes when it is
// closed, so that an archive is never held in memory whole. Empty when default-made or moved from.
class VerifiedArchive {
  public:
    VerifiedArchive() = default;
    // Takes over `fd`, which holds `size` bytes.
    VerifiedArchive(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    VerifiedArchive(VerifiedArchive&& other) noexcept;
    VerifiedArchive& operator=(VerifiedArchive&& other) noexcept;
    VerifiedArchive(const VerifiedArchive&) = delete;
    VerifiedArchive& operator=(const VerifiedArchive&) = delete;
    ~VerifiedArchive();

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Gives the file up without closing it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// An offered update: what it is, and how to fetch, verify and install it.
class Update {
  public:
    virtual ~Update() = default;
    virtual const UpdateInfo& info() const = 0;
    // Downloads the archive and verifies it against the feed's signature. Fails before
    // downloading anything when the installed files cannot be replaced by this user.
    virtual DesktopResult<VerifiedArchive> download(const ChunkCallback& on_chunk,
                                                    const FinishCallback& on_finish) = 0;
    // Unpacks a verified archive and replaces the installed files with it.
    virtual DesktopResult<void> install(const VerifiedArchive& archive) = 0;
};

class Updater {
  public:
    virtual ~Updater() = default;
    // Fetches the feed: an update when it offers a version newer than the running one, else null.
    virtual DesktopResult<std::unique_ptr<Update>> check() = 0;
};

// The feed's key for this build's archive, "<system>-<processor>" (e.g. "linux-x86_64"), set by the
// build: an entry for another platform would install that platform's files.
inline constexpr std::string_view kUpdatePlatform = QUORVANE_UPDATE_PLATFORM;
inline constexpr std::chrono::milliseconds kUpdateCheckLimit{20'000};

struct UpdaterSettings {
    std::vector<std::string>
        endpoints;                // https (http only on 127.0.0.1 or localhost), tried in order
    std::string pubkey;           // base64 of the two-line minisign public-key file
    std::string current_version;  // a semantic version
    std::string platform{kUpdatePlatform};
    std::chrono::milliseconds check_limit = kUpdateCheckLimit;  // the whole feed request
    // Where the installed files live; empty: the running executable's directory.
    std::filesystem::path install_dir;
};

// Validates the settings and decodes the key; contacts nobody.
DesktopResult<std::unique_ptr<Updater>> build_updater(UpdaterSettings settings);

// How the shell gets a fresh updater for each check.
using UpdaterFactory = std::function<DesktopResult<std::unique_ptr<Updater>>()>;

}  // namespace quorvane::desktop

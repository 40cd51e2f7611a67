/*
 * Finds, fetches and installs a newer release. build_updater() validates the settings and yields
 * an updater whose check() asks the endpoints in turn and turns a feed that offers a newer version
 * into an Update. That object's download() checks the signature's trusted comment, streams the
 * archive into a temporary file and verifies it there; install() then unpacks from the same
 * descriptor. Failures travel back as DesktopError values, while a null Update means that nothing
 * newer is offered. The lower part parses the feed's dates and implements the move-only owner of
 * the downloaded file.
 */
#include "desktop/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "desktop/paths.hpp"
#include "desktop/updater_archive.hpp"
#include "desktop/updater_http.hpp"
#include "desktop/updater_minisign.hpp"

namespace quorvane::desktop {
namespace {

// Limits of 1 MiB for the feed and 512 MiB for the archive.
constexpr std::uint64_t kMaxFeedBytes = 1 << 20;
constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;

using nlohmann::json;

// A value from the feed or the signature as an error names it: quoted, and cut short, since the
// feed may hold texts of any length.
std::string quoted_prefix(std::string_view text) {
    return in_quotes(short_prefix(text));
}

// The file name an archive address ends in, without its query or fragment.
std::string_view archive_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// A release signs into its trusted comment what the archive is, in four fields separated by single
// blanks: "quorvane <version> <platform> <archive name>". The feed is not signed, so each field
// must name what is being installed: an older signed archive offered as a newer version would roll
// the installation back, another platform's would put files here that cannot run, and another
// archive's signature must not vouch for this one.
DesktopResult<void> check_trusted_comment(std::string_view comment, std::string_view offered,
                                          std::string_view platform, std::string_view archive) {
    constexpr std::string_view kProduct = "quorvane";
    std::vector<std::string_view> parts;
    // Splits at each single blank, so two blanks in a row leave an empty part, which the loop
    // below refuses as a missing field. Even an empty comment yields one part, which keeps
    // parts.front() valid.
    for (std::string_view rest = comment;;) {
        const auto blank = rest.find(' ');
        parts.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos)
            break;
        rest.remove_prefix(blank + 1);
    }
    struct Field {
        const char* what;      // as the texts name it
        const char* relation;  // "signed as version …", "signed for platform …"
        const char* expected;  // what the installer wants it to be
        std::string_view want;
    };
    const Field fields[] = {
        {"version", "as", "the offered version", offered},
        {"platform", "for", "this installation's platform", platform},
        {"archive", "as", "the offered archive", archive},
    };
    // Only a wrong product or a surplus part is refused here. Too few parts pass on purpose, so
    // that the loop can name the missing one: "quorvane 0.5.0" fails there for its platform.
    if (parts.front() != kProduct || parts.size() > 1 + std::size(fields))
        return DesktopError{"The update signature's trusted comment " + quoted_prefix(comment) +
                            " does not read \"quorvane <version> <platform> <archive name>\"."};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const Field& field = fields[i];
        const std::string_view value = i + 1 < parts.size() ? parts[i + 1] : std::string_view();
        if (value.empty())
            return DesktopError{std::string("The update signature names no ") + field.what +
                                ", so it cannot vouch for " + field.expected + " " +
                                quoted_prefix(field.want) + "."};
        // Compared as exact text, not as versions: "0.5.0" does not match an offered "0.5.0+7", so
        // the release must sign the very string its feed states.
        if (value != field.want)
            return DesktopError{std::string("The update archive is signed ") + field.relation +
                                " " + field.what + " " + quoted_prefix(value) + ", not " +
                                field.relation + " " + field.expected + " " +
                                quoted_prefix(field.want) + "."};
    }
    return {};
}

// An unnamed file in `dir` for the download, which the system removes once it is closed; on file
// systems without such files, a named one removed at once.
DesktopResult<int> open_download_file(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors say that unnamed files are not available here; others, such as a missing
    // permission, would hit the named file too and are reported directly.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = (dir / ".quorvane-download-XXXXXX").string();
        // mkostemp replaces the X characters in place, so the string must be writable and
        // afterwards holds the real name for unlink. The descriptor stays usable after the name is
        // gone.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        return DesktopError{"The update cannot be saved in " + dir.string() + ": " +
                            std::strerror(errno) + "."};
    return fd;
}

// Writes the whole chunk at the absolute position `at`, going on after short writes: if 4096 of
// 16384 bytes are taken at position 0, the remaining 12288 follow at 4096. An interrupted call is
// repeated. A result of zero counts as a failure, since repeating it could loop forever.
DesktopResult<void> write_chunk(int fd, std::span<const std::uint8_t> chunk, std::uint64_t at) {
    while (!chunk.empty()) {
        const ssize_t wrote = ::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return DesktopError{
                std::string("The update cannot be saved: ") +
                (wrote < 0 ? std::strerror(errno) : "nothing more could be written") + "."};
        chunk = chunk.subspan(static_cast<std::size_t>(wrote));
        at += static_cast<std::uint64_t>(wrote);
    }
    return {};
}

// A configured directory wins; otherwise it is the one that holds the running executable.
// download() and install() both ask here, so the replaceability check and the later install follow
// the same rule.
DesktopResult<std::filesystem::path> installation_dir(const std::filesystem::path& configured) {
    if (!configured.empty())
        return configured;
    auto executable = current_exe();
    if (!executable.ok())
        return executable.error();
    return executable.value().parent_path();
}

// One offered release, with its own copies of all it needs, so it may outlive the updater that
// made it. The expected order is download(), then install() with the archive that download()
// returned.
class FeedUpdate final : public Update {
  public:
    FeedUpdate(UpdateInfo info, std::string url, std::string signature, minisign::PublicKey key,
               std::string platform, std::filesystem::path install_dir)
        : info_(std::move(info)),
          url_(std::move(url)),
          signature_(std::move(signature)),
          key_(key),
          platform_(std::move(platform)),
          install_dir_(std::move(install_dir)) {}

    const UpdateInfo& info() const override { return info_; }

    DesktopResult<VerifiedArchive> download(const ChunkCallback& on_chunk,
                                            const FinishCallback& on_finish) override {
        auto signature = minisign::read_signature(signature_);
        if (!signature.ok())
            return signature.error();
        // What can be refused without the archive is refused before fetching it.
        auto comment = minisign::verify_trusted_comment(key_, signature.value());
        if (!comment.ok())
            return comment.error();
        // Compared only after the key has confirmed the comment; before that its fields prove
        // nothing. The version and archive name come from the unsigned feed, the platform from
        // this installation's settings.
        auto signed_as = check_trusted_comment(signature.value().trusted_comment, info_.version,
                                               platform_, archive_name(url_));
        if (!signed_as.ok())
            return signed_as.error();
        auto dir = installation_dir(install_dir_);
        if (!dir.ok())
            return dir.error();
        auto replaceable = check_install_replaceable(dir.value());
        if (!replaceable.ok())
            return replaceable.error();

        // Beside the staging folder, on the file system the install writes to.
        auto file = open_download_file(dir.value());
        if (!file.ok())
            return file.error();
        // Until verify_file succeeds this object is merely the owner of the descriptor, despite
        // its type's name; the size 0 is a placeholder that no one reads.
        VerifiedArchive archive(file.value(), 0);  // closes the file on every failure
        HttpGetOptions options;
        // Without prehashing, the signature covers the file's bytes themselves rather than a hash
        // of them, so such archives have a limit of their own.
        options.max_bytes =
            signature.value().prehashed ? kMaxArchiveBytes : minisign::kMaxLegacySignedBytes;
        // The response's status is not looked at below, so http_get has to report an HTTP error as
        // a failure. The body need not be kept, as the callback writes each chunk to the file.
        options.fail_on_http_error = true;
        options.keep_body = false;
        std::uint64_t received = 0;
        auto response = http_get(url_, options,
                                 [&](std::span<const std::uint8_t> chunk,
                                     std::optional<std::uint64_t> total) -> DesktopResult<void> {
                                     auto saved = write_chunk(archive.fd(), chunk, received);
                                     if (!saved.ok())
                                         return saved;
                                     // Serves as both the next write position and the final size,
                                     // so it moves only after a successful write: chunks of 1000
                                     // and 500 bytes land at 0 and 1000 and leave 1500. Progress
                                     // is reported after that, for saved bytes only.
                                     received += chunk.size();
                                     if (on_chunk)
                                         on_chunk(chunk.size(), total);
                                     return {};
                                 });
        if (!response.ok())
            return DesktopError{"Downloading " + short_prefix(url_) +
                                " failed: " + response.error().message};
        if (on_finish)
            on_finish();
        // Reads back through the descriptor that was written and that install() will use, so no
        // path is opened again in between.
        auto verified = minisign::verify_file(key_, signature.value(), archive.fd(), received);
        if (!verified.ok())
            return verified.error();
        // release() leaves the local owner with -1, so its destructor does not close the file that
        // the returned object now owns, this time with the real size.
        return VerifiedArchive(archive.release(), received);
    }

    // Does not check the signature again, so the caller must pass the archive that this update's
    // download() returned, not an empty or moved-from one, whose fd() is -1.
    DesktopResult<void> install(const VerifiedArchive& archive) override {
        auto dir = installation_dir(install_dir_);
        if (!dir.ok())
            return dir.error();
        return install_update_archive(archive.fd(), dir.value());
    }

  private:
    UpdateInfo info_;
    std::string url_;
    std::string signature_;  // base64 of the .minisig file, read when downloading
    minisign::PublicKey key_;
    std::string platform_;  // the feed key this installation looked the update up under
    std::filesystem::path install_dir_;
};

// An optional text field of the feed: absent or null gives nothing.
DesktopResult<std::optional<std::string>> optional_text(const json& feed, const char* key) {
    auto it = feed.find(key);
    if (it == feed.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return DesktopError{std::string("The update feed's ") + key + " is not a text."};
    return std::optional<std::string>(it->get<std::string>());
}

// Asks the configured endpoints for a feed. It relies on build_updater() having checked the
// addresses and stripped build metadata from current_, because read_feed() strips it from the
// offered version only.
class FeedUpdater final : public Updater {
  public:
    FeedUpdater(UpdaterSettings settings, minisign::PublicKey key, SemVer current)
        : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

    DesktopResult<std::unique_ptr<Update>> check() override {
        DesktopError last{"No update endpoint is configured."};
        for (const std::string& endpoint : settings_.endpoints) {
            auto fetched = fetch(endpoint);
            // A null update is a success too: an endpoint that answers "nothing newer" ends the
            // search, and later endpoints are not asked. Only errors lead on to the next one, and
            // if all fail the caller gets the last error.
            if (fetched.ok())
                return fetched;
            last = fetched.error();
        }
        return last;
    }

  private:
    DesktopResult<std::unique_ptr<Update>> fetch(const std::string& endpoint) {
        HttpGetOptions options;
        // Set anew for each request, so three unresponsive endpoints at the default 20 seconds may
        // take about a minute in all.
        options.time_limit = settings_.check_limit;
        options.max_bytes = kMaxFeedBytes;
        auto response = http_get(endpoint, options);
        if (!response.ok())
            return DesktopError{"Fetching " + endpoint + " failed: " + response.error().message};
        const long status = response.value().status;
        if (status == 204)
            return std::unique_ptr<Update>();  // nothing offered
        if (status < 200 || status > 299)
            return DesktopError{"The update feed " + endpoint + " answered HTTP " +
                                std::to_string(status) + "."};
        const auto& body = response.value().body;
        auto feed = read_json<json>(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        // Must precede read_feed(), which looks fields up by key and so needs an object.
        if (!feed || !feed->is_object())
            return DesktopError{"The update feed " + endpoint + " is not a JSON object."};
        return read_feed(*feed);
    }

    DesktopResult<std::unique_ptr<Update>> read_feed(const json& feed) {
        auto version_field = feed.find("version");
        if (version_field == feed.end() || !version_field->is_string())
            return DesktopError{"The update feed names no version."};
        const std::string version = version_field->get<std::string>();
        auto offered = SemVer::parse(version);
        if (!offered)
            return DesktopError{"The update feed's version " + quoted_prefix(version) +
                                " is not a semantic version."};
        // Build metadata does not make a version newer.
        SemVer offered_release = *offered;
        // Only this copy is stripped. With 0.5.0 running, an offered "0.5.0+7" compares as equal
        // and gives null, while `version` keeps its full text for display and for the trusted
        // comment.
        offered_release.build.clear();
        // Decided before the platforms are read, so a feed with nothing newer is no error even if
        // it lacks an entry for this platform.
        if (!(offered_release > current_))
            return std::unique_ptr<Update>();

        auto platforms = feed.find("platforms");
        if (platforms == feed.end() || !platforms->is_object() ||
            !platforms->contains(settings_.platform)) {
            return DesktopError{"The update feed has no entry for the platform " +
                                settings_.platform + "."};
        }
        // On a const json, operator[] requires the key to exist, which is why each access here and
        // below comes after a contains() check.
        const json& entry = (*platforms)[settings_.platform];
        if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
            !entry.contains("signature") || !entry["signature"].is_string()) {
            return DesktopError{"The update feed's entry for " + settings_.platform +
                                " lacks its url or signature."};
        }
        const std::string url = entry["url"].get<std::string>();
        // The feed is unsigned, so the address it gives must pass the same test as the configured
        // endpoints.
        if (!is_allowed_update_url(url))
            return DesktopError{"The update archive address " + short_prefix(url) +
                                " is not an HTTPS address."};

        UpdateInfo info;
        info.version = version;
        info.current_version = settings_.current_version;
        auto notes = optional_text(feed, "notes");
        if (!notes.ok())
            return notes.error();
        info.notes = std::move(notes).value();
        auto date = optional_text(feed, "pub_date");
        if (!date.ok())
            return date.error();
        // A missing date is accepted, but one that is present and malformed refuses the whole
        // offer.
        if (date.value()) {
            info.date = parse_release_date(*date.value());
            if (!info.date)
                return DesktopError{"The update feed's pub_date " + quoted_prefix(*date.value()) +
                                    " is not an RFC 3339 date."};
        }
        // The signature goes in as undecoded text, so a malformed one shows up in download(), not
        // in check().
        return std::unique_ptr<Update>(std::make_unique<FeedUpdate>(
            std::move(info), url, entry["signature"].get<std::string>(), key_, settings_.platform,
            settings_.install_dir));
    }

    UpdaterSettings settings_;
    minisign::PublicKey key_;
    SemVer current_;
};

// Reads exactly `width` decimal digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t width) {
    // Checking the range first lets callers probe positions past the end: they get nothing instead
    // of an invalid read. Signs and blanks are refused like any other non-digit.
    if (at + width > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// Needs a month from 1 to 12, as it indexes the table with month - 1. By the century rule 2000 has
// a 29 February and 1900 does not.
unsigned days_in_month(int year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Leaves -1 behind, so exactly one of the two objects closes the descriptor.
VerifiedArchive::VerifiedArchive(VerifiedArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

// Swapping hands this object's former file to `other`, whose destructor closes it, and makes
// self-assignment harmless.
VerifiedArchive& VerifiedArchive::operator=(VerifiedArchive&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(size_, other.size_);
    return *this;
}

VerifiedArchive::~VerifiedArchive() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<ReleaseDate> parse_release_date(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // The digit tests must come first: a second read at 17 and 18 proves at least 19 characters,
    // which makes the separator positions up to 16 valid to index.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
        text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    ReleaseDate date;
    date.year = static_cast<int>(*year);
    date.month = *month;
    date.day = *day;
    date.hour = *hour;
    date.minute = *minute;
    date.second = *second;
    // The month is tested before days_in_month() uses it as an index. Second 60 is let through for
    // leap seconds.
    if (date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > days_in_month(date.year, date.month) || date.hour > 23 || date.minute > 59 ||
        date.second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The weight of the first fraction digit in nanoseconds: ".5" gives 5 * 100,000,000. The
        // ninth digit has weight 1, after which the division gives 0, so further digits are read
        // but add nothing.
        std::uint32_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            date.nanosecond += static_cast<std::uint32_t>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start)
            return std::nullopt;
    }
    // The zone is mandatory; a time without one is refused rather than taken as UTC.
    if (at >= text.size())
        return std::nullopt;
    if (text[at] == 'Z' || text[at] == 'z') {
        return at + 1 == text.size() ? std::optional(date) : std::nullopt;
    }
    if (text[at] != '+' && text[at] != '-')
        return std::nullopt;
    // Two minute digits at at + 4 also prove that the colon's position at + 3 exists. The length
    // must then match exactly, so trailing text is refused.
    auto offset_hours = digits(text, at + 1, 2), offset_minutes = digits(text, at + 4, 2);
    if (!offset_hours || !offset_minutes || text[at + 3] != ':' || at + 6 != text.size() ||
        *offset_hours > 23 || *offset_minutes > 59) {
        return std::nullopt;
    }
    const std::int32_t offset =
        static_cast<std::int32_t>(*offset_hours * 3600 + *offset_minutes * 60);
    // "-05:30" gives -(18000 + 1800) = -19800. The date and time fields stay as written and are
    // not shifted to UTC.
    date.offset_seconds = text[at] == '-' ? -offset : offset;
    return date;
}

DesktopResult<std::unique_ptr<Updater>> build_updater(UpdaterSettings settings) {
    if (settings.endpoints.empty())
        return DesktopError{"No update endpoint is configured."};
    // One unacceptable endpoint refuses the whole configuration, even if an earlier one would have
    // answered.
    for (const std::string& endpoint : settings.endpoints) {
        if (!is_allowed_update_url(endpoint))
            return DesktopError{"The update endpoint " + endpoint + " is not an HTTPS address."};
    }
    auto key = minisign::read_public_key(settings.pubkey);
    if (!key.ok())
        return key.error();
    auto current = SemVer::parse(settings.current_version);
    if (!current)
        return DesktopError{"The running version " + in_quotes(settings.current_version) +
                            " is not a semantic version."};
    // Matches the stripping in read_feed(): both sides are compared without build metadata. The
    // text in settings.current_version keeps it and is what UpdateInfo shows.
    current->build.clear();
    if (settings.check_limit <= std::chrono::milliseconds::zero())
        return DesktopError{"The update check needs a time limit above zero."};
    // The settings are moved only here, after the checks above have read them.
    return std::unique_ptr<Updater>(
        std::make_unique<FeedUpdater>(std::move(settings), key.value(), std::move(*current)));
}

}  // namespace quorvane::desktop

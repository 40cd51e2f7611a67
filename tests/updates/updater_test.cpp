// The self-update facility against a stub HTTP server on 127.0.0.1, with archives built by
// libarchive and signed by the minisign command (an independent implementation) with a key made
// for the test.
#include "desktop/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>

#include "desktop/updater_archive.hpp"
#include "stub_http_server.hpp"
#include "temp_dir.hpp"

extern char** environ;

// Defined in the test's generated source: the path of the built probe executable.
const char* current_exe_probe_path();

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::StubHttpServer;
using test::TempDir;

constexpr const char* kFeedPath = "/releases/updater/v2/latest.json";
constexpr const char* kArchivePath = "/downloads/quorvane-0.5.0.tar.gz";

// Runs a command without a shell; answers its exit status (or -1). Its output is discarded.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A throwaway minisign key pair and the signatures it makes.
class Signer {
  public:
    explicit Signer(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        ready_ = run({MINISIGN_COMMAND, "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
                      (dir_ / "key.sec").string()}) == 0;
    }
    bool ready() const { return ready_; }

    // The updater setting: base64 of the whole public-key file.
    std::string pubkey() const { return base64(read_file(dir_ / "key.pub")); }

    // The feed's signature: base64 of the whole .minisig file.
    std::string sign(std::string_view bytes, bool legacy = false,
                     const std::string& comment = "quorvane 0.5.0") const {
        const fs::path file = dir_ / "payload";
        write_file(file, bytes);
        std::vector<std::string> argv = {MINISIGN_COMMAND,
                                         "-S",
                                         "-s",
                                         (dir_ / "key.sec").string(),
                                         "-m",
                                         file.string(),
                                         "-x",
                                         (dir_ / "payload.minisig").string(),
                                         "-t",
                                         comment};
        if (legacy)
            argv.push_back("-l");
        EXPECT_EQ(run(argv), 0);
        return base64(read_file(dir_ / "payload.minisig"));
    }

  private:
    fs::path dir_;
    bool ready_ = false;
};

struct Entry {
    enum class Type { File, Directory, Symlink, Hardlink, Fifo };
    std::string path;
    Type type = Type::File;
    std::string content;  // the file's bytes, or the link's target
    unsigned mode = 0644;
};

Entry file(std::string path, std::string content, unsigned mode = 0644) {
    return {std::move(path), Entry::Type::File, std::move(content), mode};
}
Entry directory(std::string path) {
    return {std::move(path), Entry::Type::Directory, "", 0755};
}
Entry symlink(std::string path, std::string target) {
    return {std::move(path), Entry::Type::Symlink, std::move(target), 0777};
}
Entry hardlink(std::string path, std::string target) {
    return {std::move(path), Entry::Type::Hardlink, std::move(target), 0644};
}

// A gzip-compressed tar archive (pax) holding exactly these entries, names unaltered.
// Opens `writer` so that everything it writes is appended to `out`.
void open_into(struct archive* writer, std::string& out) {
    archive_write_open(
        writer, &out, nullptr,
        [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
}

std::string make_archive(const std::vector<Entry>& entries) {
    std::string out;
    struct archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
    open_into(writer, out);
    for (const Entry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
            case Entry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case Entry::Type::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Entry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case Entry::Type::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case Entry::Type::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.path;
        if (e.type == Entry::Type::File && !e.content.empty())
            archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// A plain ustar archive written byte by byte, for entries libarchive's writer will not make: a
// hard link that carries data (its size given by a pax header). Each entry: name, type flag, link
// name, data.
struct RawEntry {
    std::string name;
    char type;
    std::string link;
    std::string data;
};
std::string raw_tar(const std::vector<RawEntry>& entries) {
    std::string out;
    for (const RawEntry& e : entries) {
        std::string header(512, '\0');
        header.replace(0, e.name.size(), e.name);
        std::snprintf(&header[100], 8, "%07o", 0644u);
        std::snprintf(&header[108], 8, "%07o", 0u);
        std::snprintf(&header[116], 8, "%07o", 0u);
        std::snprintf(&header[124], 12, "%011o", static_cast<unsigned>(e.data.size()));
        std::snprintf(&header[136], 12, "%011o", 0u);
        header[156] = e.type;
        header.replace(157, e.link.size(), e.link);
        header.replace(257, 6, std::string("ustar\0", 6));
        header.replace(263, 2, "00");
        header.replace(148, 8, "        ");
        unsigned sum = 0;
        for (unsigned char c : header)
            sum += c;
        std::snprintf(&header[148], 8, "%06o", sum);
        header[155] = ' ';
        out += header;
        out += e.data;
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

json feed(const std::string& version, const std::string& url, const std::string& signature) {
    return {{"version", version},
            {"notes", "Faster start"},
            {"pub_date", "2025-01-31T09:30:00.5+01:00"},
            {"platforms",
             {{std::string(kUpdatePlatform), {{"url", url}, {"signature", signature}}}}}};
}

// The files below a directory, each with its content ("-> target" for links), by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "/";
        else
            out[name] = read_file(it->path());
    }
    return out;
}

struct Download {
    DesktopResult<std::vector<std::uint8_t>> result = DesktopError{"not run"};
    std::vector<std::uint64_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    int finishes = 0;
    bool finish_after_chunks = true;
};

class UpdaterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(signer_.ready()) << "minisign could not make a key";
        install_dir_ = work_.path() / "box" / "app";
        fs::create_directories(install_dir_);
        write_file(install_dir_ / "quorvane", "old executable");
        write_file(install_dir_ / "keep.txt", "not in the update");
    }

    UpdaterSettings settings() const {
        UpdaterSettings s;
        s.endpoints = {server_.url(kFeedPath)};
        s.pubkey = signer_.pubkey();
        s.current_version = "0.4.0";
        s.install_dir = install_dir_;
        return s;
    }

    // Serves the archive and a feed that offers it with this signature.
    void offer(const std::string& archive, const std::string& signature,
               const std::string& version = "0.5.0") {
        server_.set(kArchivePath, {200, archive});
        server_.set(kFeedPath, {200, feed(version, server_.url(kArchivePath), signature).dump()});
    }

    DesktopResult<std::unique_ptr<Update>> check(UpdaterSettings s) {
        auto updater = build_updater(std::move(s));
        if (!updater.ok())
            return updater.error();
        return updater.value()->check();
    }
    DesktopResult<std::unique_ptr<Update>> check() { return check(settings()); }

    static Download download(Update& update) {
        Download d;
        d.result = update.download(
            [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
                d.chunks.push_back(chunk);
                d.totals.push_back(total);
                if (d.finishes > 0)
                    d.finish_after_chunks = false;
            },
            [&] { ++d.finishes; });
        return d;
    }

    // Checks, downloads and installs; answers the first failure's text, or "" on success.
    std::string update_with(const std::string& archive) {
        offer(archive, signer_.sign(archive));
        auto found = check();
        if (!found.ok())
            return found.error().message;
        if (!found.value())
            return "nothing offered";
        auto d = download(*found.value());
        if (!d.result.ok())
            return d.result.error().message;
        auto installed = found.value()->install(d.result.value());
        return installed.ok() ? "" : installed.error().message;
    }

    std::vector<std::string> staging_left() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(install_dir_)) {
            if (entry.path().filename().string().starts_with(".quorvane-update-"))
                left.push_back(entry.path().filename().string());
        }
        return left;
    }

    TempDir work_;
    Signer signer_{work_.path() / "keys"};
    fs::path install_dir_;
    StubHttpServer server_;
};

// ---------------------------------------------------------------------------------------------
// The whole path.

TEST_F(UpdaterTest, AGoodSignatureDownloadsVerifiesAndInstalls) {
    std::string executable(200'000, 'x');  // long enough to arrive in several chunks
    const std::string archive = make_archive(
        {file("quorvane", executable, 0755), directory("share"), file("share/readme.txt", "hello"),
         symlink("share/link", "readme.txt"), hardlink("share/copy.txt", "share/readme.txt")});
    offer(archive, signer_.sign(archive));

    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_TRUE(found.value());
    const UpdateInfo& info = found.value()->info();
    EXPECT_EQ(info.version, "0.5.0");
    EXPECT_EQ(info.current_version, "0.4.0");
    EXPECT_EQ(info.notes, "Faster start");
    EXPECT_EQ(info.date, (ReleaseDate{2025, 1, 31, 9, 30, 0, 500'000'000, 3600}));

    Download d = download(*found.value());
    ASSERT_TRUE(d.result.ok()) << d.result.error().message;
    EXPECT_EQ(d.result.value(), std::vector<std::uint8_t>(archive.begin(), archive.end()));
    EXPECT_GT(d.chunks.size(), 1u);
    EXPECT_EQ(std::accumulate(d.chunks.begin(), d.chunks.end(), std::uint64_t{0}), archive.size());
    for (auto total : d.totals)
        EXPECT_EQ(total, archive.size());
    EXPECT_EQ(d.finishes, 1);
    EXPECT_TRUE(d.finish_after_chunks);

    auto installed = found.value()->install(d.result.value());
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(tree(install_dir_), (std::map<std::string, std::string>{
                                      {"quorvane", executable},
                                      {"keep.txt", "not in the update"},
                                      {"share", "/"},
                                      {"share/readme.txt", "hello"},
                                      {"share/copy.txt", "hello"},
                                      {"share/link", "-> readme.txt"},
                                  }));
    EXPECT_EQ(fs::status(install_dir_ / "quorvane").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
}

TEST_F(UpdaterTest, TheLegacySignatureFormIsAcceptedToo) {
    const std::string archive = make_archive({file("quorvane", "new executable", 0755)});
    offer(archive, signer_.sign(archive, /*legacy=*/true));
    auto found = check();
    ASSERT_TRUE(found.ok() && found.value());
    Download d = download(*found.value());
    ASSERT_TRUE(d.result.ok()) << d.result.error().message;
    ASSERT_TRUE(found.value()->install(d.result.value()).ok());
    EXPECT_EQ(read_file(install_dir_ / "quorvane"), "new executable");
}

TEST_F(UpdaterTest, ADownloadWithoutAnnouncedSizeReportsNoTotal) {
    const std::string archive = make_archive({file("quorvane", std::string(50'000, 'y'))});
    offer(archive, signer_.sign(archive));
    server_.set(kArchivePath, {200, archive, /*announce_length=*/false});
    auto found = check();
    ASSERT_TRUE(found.ok() && found.value());
    Download d = download(*found.value());
    ASSERT_TRUE(d.result.ok()) << d.result.error().message;
    ASSERT_FALSE(d.totals.empty());
    for (auto total : d.totals)
        EXPECT_EQ(total, std::nullopt);
    EXPECT_EQ(std::accumulate(d.chunks.begin(), d.chunks.end(), std::uint64_t{0}), archive.size());
}

// ---------------------------------------------------------------------------------------------
// Signatures that must not verify.

TEST_F(UpdaterTest, ArchivesThatDoNotMatchTheTrustedKeyAreRefused) {
    const std::string archive = make_archive({file("quorvane", "new executable", 0755)});
    Signer stranger(work_.path() / "stranger");
    ASSERT_TRUE(stranger.ready());
    const std::string good = signer_.sign(archive);

    std::string tampered = archive;
    tampered[tampered.size() / 2] ^= 0x01;

    // Only the trusted comment changed: the file's signature still matches.
    std::string signature_file;
    ASSERT_GE(sodium_init(), 0);
    {
        std::vector<unsigned char> bin(good.size());
        size_t length = 0;
        ASSERT_EQ(sodium_base642bin(bin.data(), bin.size(), good.data(), good.size(), nullptr,
                                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        signature_file.assign(bin.begin(), bin.begin() + static_cast<long>(length));
        auto at = signature_file.find("quorvane 0.5.0");
        ASSERT_NE(at, std::string::npos);
        signature_file.replace(at, 14, "quorvane 9.9.9");
    }

    struct Case {
        std::string name;
        std::string served;
        std::string signature;
        std::string error;
    };
    const std::string key_text = [&] {
        // The key id that minisign printed into the public-key file's comment. minisign writes
        // it without leading zeros; the updater names keys with all sixteen digits.
        const std::string pub = read_file(work_.path() / "keys" / "key.pub");
        const std::size_t at = pub.find("key ") + 4;
        const std::uint64_t id = std::stoull(pub.substr(at, pub.find('\n', at) - at), nullptr, 16);
        char text[17];
        std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(id));
        return std::string(text);
    }();
    const std::vector<Case> cases = {
        {"tampered archive", tampered, good, "The update archive does not match its signature."},
        {"wrong key", archive, stranger.sign(archive), "not with the trusted key " + key_text},
        {"forged trusted comment", archive, base64(signature_file),
         "The trusted comment of the update signature is not authentic."},
        {"not a signature", archive, base64("hello"),
         "The update signature is not a minisign signature file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offer(archive, c.signature);
        server_.set(kArchivePath, {200, c.served});
        auto found = check();
        ASSERT_TRUE(found.ok() && found.value());
        Download d = download(*found.value());
        ASSERT_FALSE(d.result.ok());
        EXPECT_NE(d.result.error().message.find(c.error), std::string::npos)
            << d.result.error().message;
        EXPECT_EQ(read_file(install_dir_ / "quorvane"), "old executable");
    }
}

// ---------------------------------------------------------------------------------------------
// The feed.

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
    struct Case {
        std::string offered;
        bool newer;
    };
    const Case cases[] = {{"0.4.0", false},         {"0.3.9", false}, {"0.4.0-beta.1", false},
                          {"0.4.0+build.7", false}, {"0.4.1", true},  {"1.0.0-rc.1", true},
                          {"0.10.0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        server_.set(kFeedPath, {200, feed(c.offered, "https://example.com/a.tar.gz", "x").dump()});
        auto found = check();
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(found.value() != nullptr, c.newer);
    }
}

TEST_F(UpdaterTest, FeedFaultsFailTheCheckWithADescription) {
    const std::string archive_url = "https://example.com/a.tar.gz";
    // Only another platform's archive is offered: installing it would put its files here.
    json no_platform = feed("0.5.0", archive_url, "x");
    no_platform["platforms"].erase(std::string(kUpdatePlatform));
    no_platform["platforms"]["macos-universal"] = {{"url", archive_url}, {"signature", "x"}};
    json bad_date = feed("0.5.0", archive_url, "x");
    bad_date["pub_date"] = "2025-02-30T10:00:00Z";

    struct Case {
        std::string name;
        StubHttpServer::Route route;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"HTTP error", {404, "gone"}, "answered HTTP 404."},
        {"not JSON", {200, "<html>"}, "is not a JSON object."},
        {"no platform entry",
         {200, no_platform.dump()},
         "The update feed has no entry for the platform " + std::string(kUpdatePlatform) + "."},
        {"plain HTTP archive",
         {200, feed("0.5.0", "http://example.com/a.tar.gz", "x").dump()},
         "The update archive address http://example.com/a.tar.gz is not an HTTPS address."},
        {"no version",
         {200, json{{"platforms", json::object()}}.dump()},
         "The update feed names no version."},
        {"bad version",
         {200, feed("v0.5", archive_url, "x").dump()},
         "The update feed's version \"v0.5\" is not a semantic version."},
        {"bad date", {200, bad_date.dump()}, "is not an RFC 3339 date."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set(kFeedPath, c.route);
        auto found = check();
        ASSERT_FALSE(found.ok());
        EXPECT_NE(found.error().message.find(c.error), std::string::npos) << found.error().message;
    }
}

TEST_F(UpdaterTest, AFeedWithNoContentOffersNothing) {
    server_.set(kFeedPath, {204, ""});
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found.value());
}

TEST_F(UpdaterTest, TheCheckGivesUpAtItsTimeLimit) {
    StubHttpServer::Route never;
    never.stall = true;
    server_.set(kFeedPath, never);
    UpdaterSettings s = settings();
    s.check_limit = std::chrono::milliseconds(200);  // 20 seconds in the application
    auto found = check(s);
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().message.find("Timeout was reached"), std::string::npos)
        << found.error().message;
    EXPECT_EQ(server_.requests(), (std::vector<std::string>{kFeedPath}));
}

TEST(BuildUpdater, RefusesSettingsItCannotWorkWith) {
    TempDir dir;
    Signer signer(dir.path() / "keys");
    UpdaterSettings good;
    good.endpoints = {"https://releases.example.com/releases/updater/v2/latest.json"};
    good.pubkey = signer.pubkey();
    good.current_version = "0.4.0";
    ASSERT_TRUE(build_updater(good).ok());

    struct Case {
        std::string name;
        std::function<void(UpdaterSettings&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"plain HTTP elsewhere than the loopback host",
         [](auto& s) { s.endpoints = {"http://releases.example.com/latest.json"}; },
         "The update endpoint http://releases.example.com/latest.json is not an HTTPS address."},
        {"another scheme", [](auto& s) { s.endpoints = {"ftp://127.0.0.1/latest.json"}; },
         "is not an HTTPS address."},
        {"no endpoint", [](auto& s) { s.endpoints.clear(); }, "No update endpoint is configured."},
        {"key not base64", [](auto& s) { s.pubkey = "not base64!"; },
         "The update public key is not base64 text."},
        {"key of another kind", [](auto& s) { s.pubkey = base64("untrusted comment: x\nAAAA\n"); },
         "The update public key is not a minisign Ed25519 key."},
        {"running version unreadable", [](auto& s) { s.current_version = "0.4"; },
         "The running version \"0.4\" is not a semantic version."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterSettings s = good;
        c.change(s);
        auto built = build_updater(s);
        ASSERT_FALSE(built.ok());
        EXPECT_NE(built.error().message.find(c.error), std::string::npos) << built.error().message;
    }
}

TEST(ReleaseDate, ReadsRfc3339) {
    struct Case {
        std::string text;
        std::optional<ReleaseDate> date;
    };
    const std::vector<Case> cases = {
        {"2025-01-31T09:30:00Z", ReleaseDate{2025, 1, 31, 9, 30, 0, 0, 0}},
        {"2025-01-31t09:30:00.5+01:00", ReleaseDate{2025, 1, 31, 9, 30, 0, 500'000'000, 3600}},
        {"2024-02-29 23:59:59.1234567891-05:30",
         ReleaseDate{2024, 2, 29, 23, 59, 59, 123'456'789, -19'800}},
        {"2025-01-31T09:30:00-00:00", ReleaseDate{2025, 1, 31, 9, 30, 0, 0, 0}},
        {"2023-02-29T10:00:00Z", std::nullopt},
        {"2025-13-01T10:00:00Z", std::nullopt},
        {"2025-01-31T24:00:00Z", std::nullopt},
        {"2025-01-31T09:30:00", std::nullopt},
        {"2025-01-31T09:30:00.Z", std::nullopt},
        {"2025-01-31T09:30:00+0100", std::nullopt},
        {"2025-01-31T09:30:00Zjunk", std::nullopt},
        {"2025-1-31T09:30:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_release_date(c.text), c.date) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Installing: nothing may leave the installation directory, and a failure changes nothing.

TEST_F(UpdaterTest, ArchivesThatReachOutsideTheInstallationAreRefusedBeforeAnythingChanges) {
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"parent path",
         {file("quorvane", "new"), file("../evil", "x")},
         "\"../evil\" points outside the installation directory."},
        {"parent path inside",
         {file("share/../../evil", "x")},
         "\"share/../../evil\" points outside the installation directory."},
        {"absolute path",
         {file("/tmp/quorvane-evil", "x")},
         "\"/tmp/quorvane-evil\" points outside the installation directory."},
        {"link upwards", {symlink("up", "../..")}, "\"up\" links outside"},
        {"absolute link", {symlink("etc", "/etc")}, "\"etc\" links outside"},
        {"link through a link",
         {symlink("here", "."), symlink("out", "here/..")},
         "\"out\" links outside"},
        {"write through a link", {symlink("sub", "."), file("sub/x", "y")}, "cannot be unpacked"},
        {"overwrite the target of a chain of links",
         {symlink("d", "."), symlink("e", "d/.."), symlink("f", "e/.."), symlink("g", "f/keep.txt"),
          file("g", "overwritten")},
         "links outside"},
        {"hard link outside", {hardlink("passwd", "../../etc/passwd")}, "\"passwd\" links outside"},
        {"special file",
         {{"pipe", Entry::Type::Fifo, "", 0644}},
         "\"pipe\" is neither a file, a directory nor a link."},
        {"no files", {directory("share")}, "The update archive holds no files."},
        {"not an archive", {}, "The update archive cannot be read"},
    };
    const fs::path box = install_dir_.parent_path();  // where "../evil" would land
    const auto before = tree(box);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = c.entries.empty() ? "not an archive" : make_archive(c.entries);
        const std::string error = update_with(archive);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(tree(box) == before) << "the installation or its surroundings changed";
        EXPECT_FALSE(fs::exists("/tmp/quorvane-evil"));
    }
}

TEST_F(UpdaterTest, AnInstalledLinkIsNeverFollowed) {
    // The installed "lib" leads to a folder outside the installation.
    const fs::path outside = install_dir_.parent_path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, install_dir_ / "lib");
    const auto before = tree(install_dir_.parent_path());
    const std::string error =
        update_with(make_archive({file("lib/evil", "x"), file("quorvane", "new")}));
    EXPECT_NE(error.find("could not replace \"lib\": an installed link of that name is in the way"),
              std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(outside / "evil"));
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
    EXPECT_TRUE(staging_left().empty());
}

// A zstd-compressed tar holding one file of `size` zero bytes: a few kilobytes for a gigabyte.
std::string zero_file_archive(std::int64_t size) {
    std::string out;
    struct archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_zstd(writer);
    archive_write_set_bytes_in_last_block(writer, 1);  // no zero padding after the zstd frame
    open_into(writer, out);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "zeros");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, size);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    const std::string chunk(1 << 20, '\0');
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(chunk.size()))
        archive_write_data(writer, chunk.data(),
                           static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size())));
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

TEST_F(UpdaterTest, AnArchiveThatUnpacksToFarMoreThanItsSizeIsRefused) {
    const std::string bomb = zero_file_archive(std::int64_t{1} << 30);
    ASSERT_LT(bomb.size(), 1u << 20);
    const auto before = tree(install_dir_.parent_path());
    const std::string error = update_with(bomb);
    EXPECT_EQ(error,
              "The update archive unpacks to more than 512 MiB, more than any release of the "
              "application; nothing was installed.");
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
    EXPECT_TRUE(staging_left().empty());
}

TEST_F(UpdaterTest, TheUnpackedSizeLimitCountsEveryFile) {
    // Each file is under the limit; together they are over it.
    const std::string part(400 * 1024, 'q');
    const std::string archive =
        make_archive({file("a", part), file("b", part), file("c", part)});
    const auto before = tree(install_dir_.parent_path());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
    auto refused = install_update_archive(bytes, install_dir_, 1024 * 1024);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("unpacks to more than 1 MiB"), std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
    EXPECT_TRUE(install_update_archive(bytes, install_dir_, 1200 * 1024).ok());
    EXPECT_EQ(read_file(install_dir_ / "c"), part);
}

TEST_F(UpdaterTest, AHardLinkNeverWritesDataThroughALink) {
    // "f" leads to the installation directory, "g" to a file in it, "h" is a hard link to the
    // link "g"; data written to "h" would land in the installed file.
    const auto before = tree(install_dir_.parent_path());
    const std::string error = update_with(raw_tar({{"d", '2', ".", ""},
                                                   {"e", '2', "d/..", ""},
                                                   {"f", '2', "e/..", ""},
                                                   {"g", '2', "f/keep.txt", ""},
                                                   {"PaxHeader/h", 'x', "", "11 size=11\n"},
                                                   {"h", '1', "g", "overwritten"},
                                                   {"quorvane", '0', "", "new"}}));
    EXPECT_NE(error.find("links outside"), std::string::npos) << error;
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
    EXPECT_EQ(read_file(install_dir_ / "keep.txt"), "not in the update");
}

TEST_F(UpdaterTest, ADamagedArchiveChangesNothing) {
    // Plain ustar gives a hard link no data, so its bytes are read as a broken header.
    const auto before = tree(install_dir_.parent_path());
    const std::string error =
        update_with(raw_tar({{"quorvane", '0', "", "new"}, {"h", '1', "quorvane", "junk"}}));
    EXPECT_NE(error.find("The update archive cannot be read"), std::string::npos) << error;
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
}

TEST_F(UpdaterTest, AReplacementThatFailsPartWayPutsTheOldFilesBack) {
    // "a.txt" is replaced and "b-new.txt" added before "z" meets an installed directory.
    fs::create_directories(install_dir_ / "z");
    write_file(install_dir_ / "a.txt", "old a");
    const auto before = tree(install_dir_);
    const std::string error = update_with(make_archive(
        {file("a.txt", "new a"), file("b-new.txt", "new b"), file("z", "a file now")}));
    EXPECT_NE(error.find("could not replace \"z\": a directory of that name is installed"),
              std::string::npos)
        << error;
    EXPECT_EQ(tree(install_dir_), before);
    EXPECT_TRUE(staging_left().empty());
}

TEST_F(UpdaterTest, TheStagingDirectoryIsRemovedAfterASuccessfulInstall) {
    ASSERT_EQ(update_with(make_archive({file("quorvane", "new", 0755)})), "");
    EXPECT_TRUE(staging_left().empty());
    EXPECT_EQ(read_file(install_dir_ / "quorvane"), "new");
}

TEST_F(UpdaterTest, ModesLoseSetIdBitsAndWriteAccessForOthers) {
    ASSERT_EQ(update_with(make_archive({file("quorvane", "new", 06777)})), "");
    const auto perms = fs::status(install_dir_ / "quorvane").permissions();
    EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::others_write |
                       fs::perms::group_write),
              fs::perms::none);
    EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::owner_exec);
}

// The restart runs the executable's path anew, which must name the replaced file.
TEST(CurrentExe, NamesTheReplacedFileAfterAnUpdate) {
    TempDir dir;
    const fs::path probe = dir.path() / "quorvane";
    fs::copy_file(current_exe_probe_path(), probe);
    const fs::path output = dir.path() / "output";
    std::string command = probe.string();
    // The probe prints to its standard output; capture it through a file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0600);
    char* argv[] = {command.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(output), probe.string() + "\n");
}

}  // namespace
}  // namespace quorvane::desktop

// The self-update facility against a stub HTTP server on 127.0.0.1, with archives built by
// libarchive and signed by the minisign command (an independent implementation) with a key made
// for the test.
#include "desktop/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>

#include "desktop/updater_archive.hpp"
#include "desktop/updater_minisign.hpp"
#include "stub_http_server.hpp"
#include "temp_dir.hpp"

// Handed to posix_spawn, so that the commands and the probe run with the environment of the test.
extern char** environ;

// Defined in the test's generated source: the path of the built probe executable.
const char* current_exe_probe_path();

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using testing_support::StubHttpServer;

constexpr const char* kFeedPath = "/releases/updater/v2/latest.json";
// The last part of the path is the archive name that Signer::release_comment() signs by default.
// Change one without the other, and the downloads that ought to succeed are refused for the wrong
// name.
constexpr const char* kArchivePath = "/downloads/quorvane-0.5.0.tar.gz";

// Runs a command without a shell; answers its exit status (or -1). Its output is discarded.
int run(const std::vector<std::string>& argv) {
    // Holds pointers into the strings of `argv`, which therefore have to stay unchanged until the
    // command has been spawned. posix_spawn expects the list to end in a null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With its input taken from /dev/null, a command that asks a question reads the end of the
    // input instead of waiting for the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument has to be the path of the program.
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    int status = 0;
    // A command ended by a signal has no exit status and counts as -1, the same as one that could
    // not be started.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A file that cannot be opened reads as empty text, not as an error, so a missing file shows up as
// a difference in the comparison that follows.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    // The stream is a temporary that is closed at the end of the statement, so the bytes are in
    // the file before a command started next reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// What a downloaded archive's file holds.
std::string contents(const VerifiedArchive& archive) {
    // Asks for one byte more than the stated size: a file longer than it claims then gives a
    // longer string and fails the comparison instead of being cut to fit. pread leaves the file
    // offset alone, so a later install from the same descriptor is not disturbed.
    std::string out(archive.size() + 1, '\0');
    const ssize_t got = pread(archive.fd(), out.data(), out.size(), 0);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
}

std::string base64(std::string_view bytes) {
    // The length that libsodium gives includes a terminating NUL. For the 5 bytes of "hello" it is
    // 9, of which the 8 characters of the encoding are kept.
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
        // -W makes a key without a password, as there is nobody to type one, and -f lets an
        // earlier pair be overwritten. A constructor cannot use ASSERT, so the outcome is kept in
        // `ready_` for the test to assert on.
        ready_ = run({MINISIGN_COMMAND, "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
                      (dir_ / "key.sec").string()}) == 0;
    }
    bool ready() const { return ready_; }

    // The updater setting: base64 of the whole public-key file.
    std::string pubkey() const { return base64(read_file(dir_ / "key.pub")); }

    // The feed's signature: base64 of the whole .minisig file.
    // The comment scripts/release signs for the archive the tests offer (kArchivePath).
    static std::string release_comment(const std::string& version = "0.5.0") {
        // Four fields with one blank between them: product, version, platform and archive name.
        // The updater compares them with what the feed offers, so a test that needs a refusal
        // passes a comment of its own to sign().
        return "quorvane " + version + " " + std::string(kUpdatePlatform) + " quorvane-" + version +
               ".tar.gz";
    }

    std::string sign(std::string_view bytes, bool legacy = false,
                     const std::string& comment = release_comment()) const {
        // Each call writes the same payload and signature files again, so one Signer serves one
        // call at a time. The signature is read back before returning and does not depend on those
        // files afterwards.
        const fs::path file = dir_ / "payload";
        write_file(file, bytes);
        // -x names the signature file to write, and -t sets the trusted comment, which minisign
        // signs together with the file's signature.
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
        // -l asks for the older form, which signs the bytes themselves and not a hash of them, so
        // a verifier needs the whole file at hand. That is why the updater puts a size limit on
        // it.
        if (legacy)
            argv.push_back("-l");
        // An EXPECT, because an ASSERT returns without a value and this function has to answer a
        // string.
        EXPECT_EQ(run(argv), 0);
        return base64(read_file(dir_ / "payload.minisig"));
    }

  private:
    fs::path dir_;
    bool ready_ = false;
};

// One member for make_archive(). The type decides how `content` is used; it is ignored for a
// directory and for a fifo.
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
// The target is relative to the folder the link lies in: "share/link" to "readme.txt" leads to
// "share/readme.txt". Compare hardlink(), whose target is counted from the top of the archive.
Entry symlink(std::string path, std::string target) {
    return {std::move(path), Entry::Type::Symlink, std::move(target), 0777};
}
// The target is the full name of another member, as in "share/readme.txt" for "share/copy.txt".
// That member has to come earlier in the list, so that it exists when the link is made.
Entry hardlink(std::string path, std::string target) {
    return {std::move(path), Entry::Type::Hardlink, std::move(target), 0644};
}

// A gzip-compressed tar archive (pax) holding exactly these entries, names unaltered.
// Opens `writer` so that everything it writes is appended to `out`.
void open_into(struct archive* writer, std::string& out) {
    // The writer keeps the address of `out`, so the string must stay where it is until the writer
    // has been closed.
    archive_write_open(
        writer, &out, nullptr,
        [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            // Answering the full length tells libarchive that the block has been taken; a smaller
            // number would make it offer the rest again.
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
}

std::string make_archive(const std::vector<Entry>& entries) {
    std::string out;
    struct archive* writer = archive_write_new();
    // Restricted pax writes plain ustar headers and adds extended ones just where an entry needs
    // them, such as a name too long for the ustar field. The long-name test depends on this.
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
                // The size has to be known before the header is written, because it is part of the
                // header and libarchive accepts no more data than it announces.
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
                // A hard link is a regular file entry with a target set. It gets no size and no
                // data here; raw_tar() is there for the links that carry some.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case Entry::Type::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        // Names the entry on failure. The loop goes on, so one run shows each header that
        // libarchive turns down.
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.path;
        if (e.type == Entry::Type::File && !e.content.empty())
            archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end-of-archive blocks and the gzip trailer into `out`, so the string is
    // not a complete archive before this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// A plain ustar archive written byte by byte, for entries libarchive's writer will not make: a
// hard link that carries data (its size given by a pax header). Each entry: name, type flag, link
// name, data.
struct RawEntry {
    std::string name;
    // The ustar type flag: '0' is a file, '1' a hard link, '2' a symbolic link, and 'x' a pax
    // header whose records apply to the entry after it.
    char type;
    std::string link;
    std::string data;
};
std::string raw_tar(const std::vector<RawEntry>& entries) {
    std::string out;
    for (const RawEntry& e : entries) {
        // A tar header is one block of 512 bytes with fields at fixed places. The replacements
        // below put in as many bytes as they take out, which keeps the places right. Names and
        // link targets have to fit their fields of 100 bytes.
        std::string header(512, '\0');
        header.replace(0, e.name.size(), e.name);
        // Numbers are octal text with a closing NUL: seven digits in a field of 8, eleven in a
        // field of 12. The fields from here on are mode, owner, group, size and modification time.
        std::snprintf(&header[100], 8, "%07o", 0644u);
        std::snprintf(&header[108], 8, "%07o", 0u);
        std::snprintf(&header[116], 8, "%07o", 0u);
        std::snprintf(&header[124], 12, "%011o", static_cast<unsigned>(e.data.size()));
        std::snprintf(&header[136], 12, "%011o", 0u);
        header[156] = e.type;
        header.replace(157, e.link.size(), e.link);
        // The explicit length of 6 keeps the NUL that belongs to the magic; built from the bare
        // literal, the string would end before it.
        header.replace(257, 6, std::string("ustar\0", 6));
        header.replace(263, 2, "00");
        // The checksum is taken over the header with its own field read as eight blanks, so this
        // comes after the other fields are filled in. Changing a field later would make the header
        // invalid.
        header.replace(148, 8, "        ");
        unsigned sum = 0;
        // The bytes are summed as unsigned values; a signed char would subtract for bytes above
        // 127.
        for (unsigned char c : header)
            sum += c;
        // Six octal digits and a NUL fill the first seven bytes of the field, and the last byte
        // stays a blank, the customary layout.
        std::snprintf(&header[148], 8, "%06o", sum);
        header[155] = ' ';
        out += header;
        out += e.data;
        // Fills the data up to a whole block: 11 bytes get 501 zeros, while 512 bytes or none get
        // no filling thanks to the outer remainder.
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    // Two blocks of zeros mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

json feed(const std::string& version, const std::string& url, const std::string& signature) {
    // The date has a fraction and an offset on purpose: the first test expects them back as
    // 500,000,000 nanoseconds and 3,600 seconds. The archive's address and signature sit under the
    // platform's name, the one place where the updater looks for them.
    return {
        {"version", version},
        {"notes", "Faster start"},
        {"pub_date", "2025-01-31T09:30:00.5+01:00"},
        {"platforms", {{std::string(kUpdatePlatform), {{"url", url}, {"signature", signature}}}}}};
}

// The files below a directory, each with its content ("-> target" for links), by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
    // A sorted map, so two trees compare equal whatever order the directory was read in.
    // Permissions are not part of it; the tests that care about modes look at them separately.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        // Links are asked about first, since is_directory() follows them and would show a link to
        // a folder as the folder. The iterator does not descend into linked folders either, so
        // what lies behind a link is not listed under it.
        if (it->is_symlink())
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "/";
        else
            out[name] = read_file(it->path());
    }
    return out;
}

// What one call of Update::download did, seen from its callbacks. `chunks` and `totals` grow
// together, so entry n of both comes from the same call. The result starts as an error, because it
// has to hold something before the download has run.
struct Download {
    DesktopResult<VerifiedArchive> result = DesktopError{"not run"};
    std::vector<std::uint64_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    int finishes = 0;
    bool finish_after_chunks = true;
};

// Each test gets its own folder, key pair, installation and server. offer() puts an archive and
// its feed on the server; check(), download() and the update's install() then go through the steps
// in the order the application needs, and update_with() runs them all in one go. Each step takes
// the outcome of the one before it.
class UpdaterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(signer_.ready()) << "minisign could not make a key";
        // The installation lies one level down, so a test can take the tree of "box" before and
        // after and notice files that landed next to the installation as well as changes within
        // it.
        install_dir_ = work_.path() / "box" / "app";
        fs::create_directories(install_dir_);
        write_file(install_dir_ / "quorvane", "old executable");
        // No archive in these tests replaces this file, so it shows that an install adds to and
        // replaces in the folder but does not clear it. The tests of crafted links aim at it.
        write_file(install_dir_ / "keep.txt", "not in the update");
    }

    UpdaterSettings settings() const {
        UpdaterSettings s;
        // The feed is served over plain HTTP, which the updater accepts for the loopback host;
        // BuildUpdater.RefusesSettingsItCannotWorkWith covers other hosts.
        s.endpoints = {server_.url(kFeedPath)};
        s.pubkey = signer_.pubkey();
        s.current_version = "0.4.0";
        s.install_dir = install_dir_;
        return s;
    }

    // Serves the archive and a feed that offers it with this signature.
    void offer(const std::string& archive, const std::string& signature,
               const std::string& version = "0.5.0") {
        // Both routes are replaced, so a test may call this again for each case. To serve other
        // bytes than those signed, it sets the archive's route once more afterwards.
        server_.set(kArchivePath, {200, archive});
        server_.set(kFeedPath, {200, feed(version, server_.url(kArchivePath), signature).dump()});
    }

    DesktopResult<std::unique_ptr<Update>> check(UpdaterSettings s) {
        // The updater ends with this function while the update it found is returned, so an update
        // handle has to work without the updater that made it.
        auto updater = build_updater(std::move(s));
        if (!updater.ok())
            return updater.error();
        return updater.value()->check();
    }
    DesktopResult<std::unique_ptr<Update>> check() { return check(settings()); }

    static Download download(Update& update) {
        Download d;
        // Both callbacks write into `d`, which is read only after the download has returned.
        d.result = update.download(
            [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
                d.chunks.push_back(chunk);
                d.totals.push_back(total);
                // Once the finish callback has run, no more chunks may arrive; a late one is noted
                // here and checked by the test.
                if (d.finishes > 0)
                    d.finish_after_chunks = false;
            },
            [&] { ++d.finishes; });
        return d;
    }

    // Checks, downloads and installs; answers the first failure's text, or "" on success.
    std::string update_with(const std::string& archive) {
        // The archive is signed with the trusted key, so it passes the signature checks and the
        // text answered comes from the installer when the archive's contents are at fault.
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
            // The prefix has to be the one the installer gives its staging folders. With a
            // different one this finds nothing, and the tests for leftovers would pass without
            // checking anything.
            if (entry.path().filename().string().starts_with(".quorvane-update-"))
                left.push_back(entry.path().filename().string());
        }
        return left;
    }

    TempDir work_;
    // Built from `work_`, so it must be declared after it. Members end in reverse order, which
    // stops the server first and removes the folder last.
    Signer signer_{work_.path() / "keys"};
    fs::path install_dir_;
    StubHttpServer server_;
};

// ---------------------------------------------------------------------------------------------
// The whole path.

TEST_F(UpdaterTest, AGoodSignatureDownloadsVerifiesAndInstalls) {
    std::string executable(200'000, 'x');  // long enough to arrive in several chunks
    // One member of each kind that an install accepts: an executable, a folder, a plain file, a
    // symbolic link that stays inside, and a hard link to an earlier member.
    const std::string archive = make_archive(
        {file("quorvane", executable, 0755), directory("share"), file("share/readme.txt", "hello"),
         symlink("share/link", "readme.txt"), hardlink("share/copy.txt", "share/readme.txt")});
    offer(archive, signer_.sign(archive));

    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    // The result holds a pointer, which is null when nothing newer is offered, so success of the
    // check and presence of an update are asserted separately.
    ASSERT_TRUE(found.value());
    const UpdateInfo& info = found.value()->info();
    EXPECT_EQ(info.version, "0.5.0");
    EXPECT_EQ(info.current_version, "0.4.0");
    EXPECT_EQ(info.notes, "Faster start");
    EXPECT_EQ(info.date, (ReleaseDate{2025, 1, 31, 9, 30, 0, 500'000'000, 3600}));

    Download d = download(*found.value());
    ASSERT_TRUE(d.result.ok()) << d.result.error().message;
    EXPECT_EQ(d.result.value().size(), archive.size());
    EXPECT_EQ(contents(d.result.value()), archive);
    EXPECT_GT(d.chunks.size(), 1u);
    // The callback gets the size of each chunk, not the bytes so far, so the chunks have to add up
    // to the archive.
    EXPECT_EQ(std::accumulate(d.chunks.begin(), d.chunks.end(), std::uint64_t{0}), archive.size());
    for (auto total : d.totals)
        EXPECT_EQ(total, archive.size());
    EXPECT_EQ(d.finishes, 1);
    EXPECT_TRUE(d.finish_after_chunks);

    auto installed = found.value()->install(d.result.value());
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    // The whole tree is compared, so a leftover staging folder or a lost file fails the test too.
    // "keep.txt" was not in the archive and has to survive, and the hard link shows the text of
    // its target.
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
    // Same archive and key as in the usual form; just the way of signing differs, so this covers
    // the updater's second way of verifying.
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
    // Set after offer(), which would put the announced length back. The server then marks the end
    // of the body by closing the connection.
    server_.set(kArchivePath, {200, archive, /*announce_length=*/false});
    auto found = check();
    ASSERT_TRUE(found.ok() && found.value());
    Download d = download(*found.value());
    ASSERT_TRUE(d.result.ok()) << d.result.error().message;
    // Without a single chunk the loop below would pass without having checked anything.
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
    // Flips one bit in the middle and leaves the length as it was, so nothing short of checking
    // the bytes can tell the two apart.
    tampered[tampered.size() / 2] ^= 0x01;

    // Only the trusted comment changed: the file's signature still matches.
    std::string signature_file;
    // sodium_init answers 1 when the library is already set up, so anything from zero up is a
    // success.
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
        // Both texts have 14 characters, so the rest of the signature file stays in place.
        // minisign signs the comment in a second signature of its own, and that is the one which
        // no longer matches.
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
        // Steps over the four characters of "key " to the digits, which run to the end of the
        // line.
        const std::size_t at = pub.find("key ") + 4;
        const std::uint64_t id = std::stoull(pub.substr(at, pub.find('\n', at) - at), nullptr, 16);
        char text[17];
        // Sixteen digits with leading zeros: an id printed as 1A2B becomes 0000000000001A2B.
        // Without this the expected text would fail to match for those random keys whose id begins
        // with zeros.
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
        // Replaces the archive that offer() has just set with the one of this case; for the
        // tampered archive the two differ.
        server_.set(kArchivePath, {200, c.served});
        auto found = check();
        // The check itself passes: a signature is judged when the archive is downloaded, not when
        // the feed is read.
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
    // Semantic version order: a pre-release comes before its release, so 0.4.0-beta.1 is older
    // than 0.4.0, and build metadata does not count. Numbers compare as numbers, which puts 0.10.0
    // after 0.4.0, although as text "1" sorts before "4".
    const Case cases[] = {{"0.4.0", false},         {"0.3.9", false}, {"0.4.0-beta.1", false},
                          {"0.4.0+build.7", false}, {"0.4.1", true},  {"1.0.0-rc.1", true},
                          {"0.10.0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        // Neither the address nor the signature is used here, because the test stops at the check.
        // They need to be present, and the address has to be HTTPS.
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
    // The feed keeps a complete entry under another platform's name, so the error comes from the
    // missing name and not from an empty list.
    no_platform["platforms"].erase(std::string(kUpdatePlatform));
    no_platform["platforms"]["macos-universal"] = {{"url", archive_url}, {"signature", "x"}};
    json bad_date = feed("0.5.0", archive_url, "x");
    // The text has the right shape, but February has no 30th, so the reader has to know the length
    // of the months.
    bad_date["pub_date"] = "2025-02-30T10:00:00Z";

    struct Case {
        std::string name;
        StubHttpServer::Route route;
        std::string error;
    };
    // Each feed has the fault it is named for. The one without a version has an empty list of
    // platforms as well, and the expected text shows that the version is looked at first.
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

// A feed nested deeper than any feed is written is refused while it is read, as any feed that
// does not read, and the next check reads a good feed as ever.
TEST_F(UpdaterTest, AFeedNestedTooDeepIsRefusedWhileItIsRead) {
    const std::string deep = std::string(500'000, '[') + std::string(500'000, ']');
    std::string text = feed("0.5.0", "https://example.com/a.tar.gz", "x").dump();
    // Position 1 is just after the opening brace, so the text stays valid JSON that also names a
    // newer version. Its depth of 500,000 arrays is the one thing that can make it fail.
    text.insert(1, "\"extra\":" + deep + ",");
    server_.set(kFeedPath, {200, text});
    auto found = check();
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().message.find("is not a JSON object."), std::string::npos)
        << found.error().message;

    // A good feed on the same server shows that the refusal leaves nothing behind that would spoil
    // a later check.
    server_.set(kFeedPath, {200, feed("0.5.0", "https://example.com/a.tar.gz", "x").dump()});
    found = check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_TRUE(found.value());
}

TEST_F(UpdaterTest, AFeedWithNoContentOffersNothing) {
    server_.set(kFeedPath, {204, ""});
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    // A 204 answer has no body to read and counts as "nothing newer": a success with a null
    // update, unlike an empty or broken feed sent with status 200.
    EXPECT_FALSE(found.value());
}

TEST_F(UpdaterTest, TheCheckGivesUpAtItsTimeLimit) {
    StubHttpServer::Route never;
    never.stall = true;
    server_.set(kFeedPath, never);
    UpdaterSettings s = settings();
    // Short enough to keep the test quick. The server reads the request and then holds the
    // connection open, so it is this limit that ends the wait.
    s.check_limit = std::chrono::milliseconds(200);  // 20 seconds in the application
    auto found = check(s);
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().message.find("Timeout was reached"), std::string::npos)
        << found.error().message;
    // Exactly one request: a check that has run out of time does not ask the same endpoint again.
    EXPECT_EQ(server_.requests(), (std::vector<std::string>{kFeedPath}));
}

TEST(BuildUpdater, RefusesSettingsItCannotWorkWith) {
    TempDir dir;
    Signer signer(dir.path() / "keys");
    UpdaterSettings good;
    good.endpoints = {"https://releases.example.com/releases/updater/v2/latest.json"};
    good.pubkey = signer.pubkey();
    good.current_version = "0.4.0";
    // The untouched settings have to be accepted, otherwise the refusals below could come from
    // something other than the single change of each case.
    ASSERT_TRUE(build_updater(good).ok());

    struct Case {
        std::string name;
        std::function<void(UpdaterSettings&)> change;
        std::string error;
    };
    // The key of another kind is proper base64 outside, but its inner line decodes to three bytes,
    // too few for a key. The version "0.4" lacks the third number.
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
        // Starts from a fresh copy, so the changes of one case do not carry over into the next.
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
    // Small "t" and a blank are accepted between date and time. A longer fraction is cut to nine
    // digits, so .1234567891 gives 123,456,789 nanoseconds, and -05:30 is -(5 x 3600 + 30 x 60) =
    // -19,800 seconds. Refused are days and hours that do not exist, a missing offset or one
    // without its colon, a point with no digits after it, one-digit months and text after the end.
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
    // Judging names by their text alone is not enough. "here/.." looks like the top folder, but
    // "here" is itself a link to that folder, so following it leads one level above. In
    // "share/../../evil" the first ".." undoes "share" and the second leaves the installation. The
    // link "sub" stays inside and is allowed; the file behind it fails because "sub" is not a real
    // folder.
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
        // The case without entries stands for bytes that are no archive at all. They are signed
        // like the others, so it is the unpacking that refuses them.
        const std::string archive = c.entries.empty() ? "not an archive" : make_archive(c.entries);
        const std::string error = update_with(archive);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Compared inside EXPECT_TRUE, so a failure prints the short message and not two whole
        // trees.
        EXPECT_TRUE(tree(box) == before) << "the installation or its surroundings changed";
        // This place lies outside the tree compared above and needs a look of its own.
        EXPECT_FALSE(fs::exists("/tmp/quorvane-evil"));
    }
}

TEST_F(UpdaterTest, AnInstalledLinkIsNeverFollowed) {
    // The installed "lib" leads to a folder outside the installation.
    const fs::path outside = install_dir_.parent_path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, install_dir_ / "lib");
    // Taken after the link is in place and from the folder above, so it covers the linked folder
    // as well as the installation.
    const auto before = tree(install_dir_.parent_path());
    const std::string error =
        update_with(make_archive({file("lib/evil", "x"), file("quorvane", "new")}));
    EXPECT_NE(error.find("could not replace \"lib\": an installed link of that name is in the way"),
              std::string::npos)
        << error;
    // Following the link would have created the file here. The "quorvane" in the same archive has
    // to stay uninstalled too, which the comparison of the trees shows.
    EXPECT_FALSE(fs::exists(outside / "evil"));
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
    EXPECT_TRUE(staging_left().empty());
}

ArchiveInstallOptions at_most(std::uint64_t bytes) {
    // Just the limit is changed; the writer stays the default one. This lets a test reach the
    // limit with kilobytes instead of hundreds of megabytes.
    ArchiveInstallOptions options;
    options.max_unpacked_bytes = bytes;
    return options;
}

ArchiveInstallOptions writing_with(StagedFileWriter write) {
    // The opposite of at_most(): the limit stays as it is, and the staged bytes go through the
    // given function, which can then imitate a failing disk.
    ArchiveInstallOptions options;
    options.write = std::move(write);
    return options;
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
    // Announces the full size in the header; the loop below has to write as many bytes.
    archive_entry_set_size(entry, size);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    const std::string chunk(1 << 20, '\0');
    // Writes the same block of 1 MiB again and again, so a large file takes little memory. The
    // last piece is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB, after which `left`
    // is negative and the loop ends.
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
    // The archive itself is small, so a limit on the download could not catch it; the refusal has
    // to come from counting what is unpacked, 1 GiB against 512 MiB.
    ASSERT_LT(bomb.size(), 1u << 20);
    const auto before = tree(install_dir_.parent_path());
    const std::string error = update_with(bomb);
    EXPECT_EQ(error,
              "The update archive unpacks to more than 512 MiB, more than any release of the "
              "application; nothing was installed.");
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
    // What had been staged when the limit was reached has to be removed again.
    EXPECT_TRUE(staging_left().empty());
}

TEST_F(UpdaterTest, TheUnpackedSizeLimitCountsEveryFile) {
    // Each file is under the limit; together they are over it.
    const std::string part(400 * 1024, 'q');
    // Three files of 400 KiB make 1,200 KiB. The first two reach 800 KiB and fit within the 1,024
    // allowed, so the third is the one that goes over.
    const std::string archive = make_archive({file("a", part), file("b", part), file("c", part)});
    const auto before = tree(install_dir_.parent_path());
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
    // Calls the installer directly, since the limit is an option of this function and not of the
    // updater's settings.
    auto refused = install_update_archive(bytes, install_dir_, at_most(1024 * 1024));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("unpacks to more than 1 MiB"), std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
    // 1,200 KiB is the exact total, so the limit is inclusive: an archive that just reaches it is
    // installed.
    EXPECT_TRUE(install_update_archive(bytes, install_dir_, at_most(1200 * 1024)).ok());
    EXPECT_EQ(read_file(install_dir_ / "c"), part);
}

TEST_F(UpdaterTest, AHardLinkNeverWritesDataThroughALink) {
    // "f" leads to the installation directory, "g" to a file in it, "h" is a hard link to the
    // link "g"; data written to "h" would land in the installed file.
    const auto before = tree(install_dir_.parent_path());
    // The 'x' entry holds one pax record, "11 size=11": the first 11 is the length of the record,
    // counting itself and its line end, and the second is the size of "overwritten". It is there
    // because a reader takes a plain ustar hard link to have no data, so without it the bytes
    // would not belong to "h".
    const std::string error = update_with(raw_tar({{"d", '2', ".", ""},
                                                   {"e", '2', "d/..", ""},
                                                   {"f", '2', "e/..", ""},
                                                   {"g", '2', "f/keep.txt", ""},
                                                   {"PaxHeader/h", 'x', "", "11 size=11\n"},
                                                   {"h", '1', "g", "overwritten"},
                                                   {"quorvane", '0', "", "new"}}));
    EXPECT_NE(error.find("\"h\" is a hard link that carries data"), std::string::npos) << error;
    EXPECT_TRUE(tree(install_dir_.parent_path()) == before);
    EXPECT_EQ(read_file(install_dir_ / "keep.txt"), "not in the update");
}

TEST_F(UpdaterTest, ADamagedArchiveChangesNothing) {
    // Plain ustar gives a hard link no data, so its bytes are read as a broken header.
    const auto before = tree(install_dir_.parent_path());
    // Lacks the pax size that the test above has. The reader therefore goes on right after the
    // header of "h" and meets the block with "junk" where the next header should be.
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
    // The order matters: "z" has to come last, so that one file has been replaced and one added by
    // the time the replacement fails.
    const std::string error = update_with(make_archive(
        {file("a.txt", "new a"), file("b-new.txt", "new b"), file("z", "a file now")}));
    EXPECT_NE(error.find("could not replace \"z\": a directory of that name is installed"),
              std::string::npos)
        << error;
    // Equal trees mean that "a.txt" has its old text back and "b-new.txt" is gone, so undoing
    // covers added files as well as replaced ones.
    EXPECT_EQ(tree(install_dir_), before);
    EXPECT_TRUE(staging_left().empty());
}

TEST_F(UpdaterTest, TheStagingDirectoryIsRemovedAfterASuccessfulInstall) {
    // An empty string is the success answer of update_with().
    ASSERT_EQ(update_with(make_archive({file("quorvane", "new", 0755)})), "");
    EXPECT_TRUE(staging_left().empty());
    EXPECT_EQ(read_file(install_dir_ / "quorvane"), "new");
}

TEST_F(UpdaterTest, ModesLoseSetIdBitsAndWriteAccessForOthers) {
    // 06777 sets the set-user-id and set-group-id bits and full access for everybody, so the
    // archive asks for each bit that must be dropped.
    ASSERT_EQ(update_with(make_archive({file("quorvane", "new", 06777)})), "");
    const auto perms = fs::status(install_dir_ / "quorvane").permissions();
    EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::others_write |
                       fs::perms::group_write),
              fs::perms::none);
    // Dropping bits must not go so far that the program can no longer be started.
    EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::owner_exec);
}

// ---------------------------------------------------------------------------------------------
// A disk that takes less than it is given: the install fails and the installed tree stays whole.

// A writer that behaves as pwrite until `room` bytes have gone, then as `full` says.
StagedFileWriter writer_with_room(std::uint64_t room, std::function<long(std::size_t)> full) {
    // Shared, because a std::function copies what it holds: the copies made on the way into the
    // case table and the options all count against the same room. Each call of writer_with_room()
    // starts a count of its own.
    auto used = std::make_shared<std::uint64_t>(0);
    return [=](int fd, const void* data, std::size_t size, std::uint64_t offset) -> long {
        // With room for 100,000 bytes and 65,536 used, a write of 65,536 gets 34,464 through, and
        // the next one finds no room and goes to `full`. The count does not pass `room`, so the
        // subtraction cannot wrap around.
        const std::uint64_t fits = std::min<std::uint64_t>(size, room - *used);
        if (fits == 0)
            return full(size);
        *used += fits;
        // May report fewer bytes than were asked for, as pwrite itself may; the caller has to come
        // back for the rest.
        return static_cast<long>(pwrite(fd, data, fits, static_cast<off_t>(offset)));
    };
}

TEST_F(UpdaterTest, AWriteThatFailsOrFallsShortInstallsNothing) {
    // Larger than the 100,000 bytes of room, so the limited writers fail within the first file and
    // the error can name it.
    const std::string executable(300'000, 'n');
    const std::string archive = make_archive(
        {file("quorvane", executable, 0755), file("share/readme.txt", "hello"), file("z", "last")});
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
    struct Case {
        std::string name;
        StagedFileWriter write;
        std::string error;
    };
    // Two writers report the trouble: -1 with errno set, whose text goes into the message, and 0,
    // which has no errno and gets a text of its own. The other two claim success, and only reading
    // the staged file back can find them out.
    const std::vector<Case> cases = {
        {"the disk fills part-way",
         writer_with_room(100'000, [](std::size_t) { return errno = ENOSPC, -1L; }),
         "\"quorvane\": writing it failed: No space left on device"},
        {"the disk takes nothing more", writer_with_room(100'000, [](std::size_t) { return 0L; }),
         "\"quorvane\": writing it failed: nothing more could be written"},
        // Writers that claim more than they did: the staged copy is read back before the swap.
        {"a write reported whole but lost",
         writer_with_room(100'000, [](std::size_t size) { return static_cast<long>(size); }),
         "\"quorvane\": the staged file does not hold what the archive does"},
        {"a write of the wrong bytes",
         [](int fd, const void*, std::size_t size, std::uint64_t offset) {
             // Writes the right number of bytes at the right place with the wrong content, so
             // sizes and return values all look correct.
             const std::string junk(size, 'j');
             return static_cast<long>(pwrite(fd, junk.data(), size, static_cast<off_t>(offset)));
         },
         "the staged file does not hold what the archive does"},
    };
    // One snapshot serves all the cases, since each of them has to leave the tree exactly as it
    // found it.
    const auto before = tree(install_dir_.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = install_update_archive(bytes, install_dir_, writing_with(c.write));
        ASSERT_FALSE(installed.ok()) << "a failed write was taken for success";
        EXPECT_NE(installed.error().message.find(c.error), std::string::npos)
            << installed.error().message;
        EXPECT_NE(installed.error().message.find("The installed files were left as they were."),
                  std::string::npos);
        EXPECT_TRUE(tree(install_dir_.parent_path()) == before) << "the installation changed";
        EXPECT_TRUE(staging_left().empty());
    }
    // The same archive with a sound writer installs.
    ASSERT_TRUE(install_update_archive(bytes, install_dir_).ok());
    EXPECT_EQ(read_file(install_dir_ / "quorvane"), executable);
}

TEST_F(UpdaterTest, ASparseFileIsStagedAndCheckedWithItsHoles) {
    // A file of data, a hole, data and a hole up to its end, packed by GNU tar as a sparse file.
    std::string expected(300'000, '\0');
    // The data lies at 0 to 4,095 and at 100,000 to 104,095. The rest stays zero, which is what a
    // hole reads as.
    expected.replace(0, 4096, 4096, 's');
    expected.replace(100'000, 4096, 4096, 's');
    const fs::path source = work_.path() / "sparse";
    fs::create_directories(source);
    {
        const int fd = open((source / "quorvane").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, expected.data(), 4096, 0), 4096);
        // Writing at 100,000 without touching what comes before leaves the first hole; extending
        // the file to 300,000 bytes below makes the second one, which has no data after it.
        ASSERT_EQ(pwrite(fd, expected.data() + 100'000, 4096, 100'000), 4096);
        ASSERT_EQ(ftruncate(fd, 300'000), 0);
        close(fd);
    }
    const fs::path archive = work_.path() / "sparse.tar";
    // Written by tar itself, because make_archive() has no way to describe holes. The result is
    // not compressed either, so this also covers a plain tar archive.
    ASSERT_EQ(run({"/usr/bin/tar", "--sparse", "--format=pax", "-cf", archive.string(), "-C",
                   source.string(), "quorvane"}),
              0);
    const std::string bytes = read_file(archive);
    // Stored in full, the file alone would take 300,000 bytes. Without this check the test could
    // pass while no sparse entry was ever read.
    ASSERT_LT(bytes.size(), 100'000u) << "tar did not keep the holes";

    // The installer gets data for parts of the file only, so the staged copy needs the right
    // length and zeros in between, and the check that reads it back has to agree with that.
    auto installed = install_update_archive(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), install_dir_);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_TRUE(read_file(install_dir_ / "quorvane") == expected);
}

// Runs `body` in a child process with mounts of its own, where it may mount a small file system
// over a folder of the test. Answers what the body answered ("" when all was well); a body answer
// that starts with "skip: " says why this machine cannot run it.
std::string with_own_mounts(const std::function<std::string()>& body) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return "no pipe";
    // Read before the namespaces change: in a new user namespace the ids show as the overflow id
    // until the maps have been written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // The child has a copy of the test's memory but just the calling thread. The test's assertions
    // would be recorded in the child and lost, which is why `body` answers with text.
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        const auto write_text = [](const char* path, const std::string& text) {
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            // The id maps of a process take a single write, so the text goes out in one call and a
            // short write counts as failure.
            const bool ok =
                fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                close(fd);
            return ok;
        };
        std::string answer;
        // An unprivileged user gets a user namespace of its own first, where it may mount.
        bool own = unshare(CLONE_NEWNS) == 0;
        // Tried second, as a process that already has the right does not need a user namespace.
        // The two flags together give it one in which it may mount.
        if (!own && unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            // The order is required: the kernel lets an unprivileged process write its group map
            // only after setgroups has been denied. A line such as "0 1000 1" makes user 1000
            // appear as root inside, for that one id.
            own = write_text("/proc/self/setgroups", "deny") &&
                  write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                  write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Makes the mounts private before `body` runs. Otherwise a mount made here could spread
        // back to the rest of the system and outlast the test.
        if (!own || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            answer = "skip: this machine lets no test process have mounts of its own";
        else
            answer = body();
        (void)!write(channel[1], answer.data(), answer.size());
        // _exit and not exit: the child must not run the exit handlers of the test program, print
        // its buffered output a second time or clean up folders that the parent still uses.
        _exit(0);
    }
    // The parent has to give up its own copy of the writing end, or the reading below would not
    // see the end of the answer.
    close(channel[1]);
    std::string answer;
    char buffer[4096];
    // Read to the end before waiting for the child: an answer larger than the pipe holds would
    // otherwise leave both processes waiting for each other.
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed may have sent nothing, and an empty answer means success, so the status
    // decides first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child process ended with status " + std::to_string(status);
    return answer;
}

// Puts a 1 MiB tmpfs over `dir` and the installed tree into it. Answers why not, or "".
std::string small_disk_with_installation(const fs::path& dir) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
        return std::string("skip: tmpfs cannot be mounted here: ") + std::strerror(errno);
    // Made after mounting, since the new file system hides whatever was in the folder before.
    fs::create_directories(dir / "app" / "share");
    write_file(dir / "app" / "quorvane", "old executable");
    write_file(dir / "app" / "share" / "readme.txt", "old readme");
    return "";
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. The answer is evaluated once, which matters as it runs a child process, and substr(6)
// drops the "skip: " in front of the reason.
#define SKIP_OR_EXPECT_EMPTY(answer)        \
    do {                                    \
        const std::string got_ = (answer);  \
        if (got_.starts_with("skip: "))     \
            GTEST_SKIP() << got_.substr(6); \
        EXPECT_EQ(got_, "");                \
    } while (false)

TEST_F(UpdaterTest, AFullDiskInstallsNothingAndLeavesTheTreeAsItWas) {
    // 3 MiB of data for a 1 MiB disk; the archive itself stays in memory.
    std::string executable(3 << 20, '\0');
    // Random bytes have no long runs of zeros that could be left out as holes, so the disk really
    // has to take all 3 MiB.
    randombytes_buf(executable.data(), executable.size());
    const std::string archive =
        make_archive({file("quorvane", executable, 0755), file("share/readme.txt", "new readme")});
    const fs::path disk = work_.path() / "small";
    fs::create_directories(disk);
    SKIP_OR_EXPECT_EMPTY(with_own_mounts([&]() -> std::string {
        const std::string made = small_disk_with_installation(disk);
        if (!made.empty())
            return made;
        // Taken inside the child, where the small disk is mounted; the parent sees an empty folder
        // at the same path.
        const auto before = tree(disk);
        auto installed = install_update_archive(
            std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()),
            disk / "app");
        if (installed.ok())
            return "a full disk was reported as a successful install";
        // The cause has to reach the user, so the system's own text is looked for in the message.
        if (installed.error().message.find("No space left on device") == std::string::npos)
            return "unexpected error: " + installed.error().message;
        // Names and contents on the disk must be the same. The check after this one asks for
        // 983,040 of the 1,048,576 bytes to be free, which allows 64 KiB for the small installed
        // files.
        if (tree(disk) != before)
            return "the installed tree changed";
        // The staging directory went, and with it what it held.
        if (fs::space(disk).available < (1u << 20) - 64 * 1024)
            return "the staged files were left behind";
        return "";
    }));
}

TEST_F(UpdaterTest, AReadOnlyInstallationIsRefusedBeforeAnythingIsDownloaded) {
    const std::string archive = make_archive({file("quorvane", "new executable", 0755)});
    offer(archive, signer_.sign(archive));
    const fs::path disk = work_.path() / "small";
    fs::create_directories(disk);
    auto s = settings();
    s.install_dir = disk / "app";
    // Runs in the parent before the installation folder exists, which shows that a check does not
    // need it. The child works with its copy of the handle.
    auto found = check(s);
    ASSERT_TRUE(found.ok() && found.value());
    Update& update = *found.value();
    SKIP_OR_EXPECT_EMPTY(with_own_mounts([&]() -> std::string {
        const std::string made = small_disk_with_installation(disk);
        if (!made.empty())
            return made;
        // Turned read-only after the old files are in place, as they could not be written later.
        if (mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string("skip: the tmpfs cannot be made read-only: ") + std::strerror(errno);
        const auto before = tree(disk);
        Download d = download(update);
        if (d.result.ok())
            return "a read-only installation was downloaded into";
        const std::string& error = d.result.error().message;
        if (error.find("This user cannot replace the installed files of Quorvane in " +
                       (disk / "app").string()) == std::string::npos ||
            error.find("Read-only file system") == std::string::npos ||
            !error.ends_with("The update must come from whoever installed Quorvane."))
            return "unexpected error: " + error;
        // The refusal has to come before any progress is reported, so a user does not watch a
        // download that cannot be installed.
        if (!d.chunks.empty() || d.finishes != 0)
            return "the download started";
        // The installer itself refuses it just as plainly, with nothing changed.
        auto installed = install_update_archive(
            std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()),
            disk / "app");
        if (installed.ok() ||
            installed.error().message.find("Read-only file system") == std::string::npos)
            return "the installer did not refuse: " +
                   (installed.ok() ? std::string("it succeeded") : installed.error().message);
        if (tree(disk) != before)
            return "the installed tree changed";
        return "";
    }));
    // The download ran in the child, but the server's threads and its list live in this process,
    // so a request made by the child would show up here.
    for (const std::string& request : server_.requests())
        EXPECT_NE(request, kArchivePath) << "the archive was requested";
}

TEST_F(UpdaterTest, TheArchiveIsSavedBesideTheInstallationNotHeldInMemory) {
    const std::string archive = make_archive({file("quorvane", std::string(200'000, 'f'), 0755)});
    offer(archive, signer_.sign(archive));
    auto found = check();
    ASSERT_TRUE(found.ok() && found.value());
    Download d = download(*found.value());
    ASSERT_TRUE(d.result.ok()) << d.result.error().message;
    // An unnamed file on the installation's file system, gone when it is closed.
    const fs::path file =
        fs::read_symlink("/proc/self/fd/" + std::to_string(d.result.value().fd()));
    // The link under /proc shows the real path of the open file, hence the canonical form of the
    // folder, in case the temporary folder is reached through a link. Lying on the same file
    // system, the download uses space where the update needs it.
    EXPECT_TRUE(file.string().starts_with(fs::canonical(install_dir_).string() + "/")) << file;
    // Linux adds this ending to the path of an open file that has no name any more, so a crash
    // during the update cannot leave the archive behind.
    EXPECT_TRUE(file.string().ends_with(" (deleted)")) << file;
    EXPECT_TRUE(staging_left().empty());
    // The installer reads through the descriptor, so the archive does not need a name to be
    // installed.
    ASSERT_TRUE(found.value()->install(d.result.value()).ok());
    EXPECT_EQ(read_file(install_dir_ / "quorvane"), std::string(200'000, 'f'));
}

// ---------------------------------------------------------------------------------------------
// The signed version: an archive is installed only as the version it was signed as.

TEST_F(UpdaterTest, AnArchiveSignedAsAnythingElseIsRefusedBeforeItIsFetched) {
    const std::string archive = make_archive({file("quorvane", "old release", 0755)});
    const std::string platform(kUpdatePlatform);
    const std::string name = "quorvane-0.5.0.tar.gz";
    struct Case {
        std::string name;
        std::string comment;
        std::string error;
    };
    // The fields are compared as exact text: "0.5" does not pass for "0.5.0", nor does a version
    // with other build metadata, although both count as equal in version order. A comment with
    // fewer fields is told apart from one that does not fit the form at all. In the last case the
    // tab appears in the message as a backslash and a "t", so a comment cannot put raw control
    // characters into an error.
    const std::vector<Case> cases = {
        {"an older release offered as newer",
         "quorvane 0.4.1 " + platform + " quorvane-0.4.1.tar.gz",
         "The update archive is signed as version \"0.4.1\", not as the offered version "
         "\"0.5.0\"."},
        {"a prefix of the offered version", "quorvane 0.5 " + platform + " " + name,
         "signed as version \"0.5\""},
        {"build metadata differs", "quorvane 0.5.0+build.7 " + platform + " " + name,
         "signed as version \"0.5.0+build.7\""},
        {"another platform's archive", "quorvane 0.5.0 macos-universal " + name,
         "The update archive is signed for platform \"macos-universal\", not for this "
         "installation's platform \"" +
             platform + "\"."},
        {"another archive's signature",
         "quorvane 0.5.0 " + platform + " quorvane-0.5.0-debug.tar.gz",
         "The update archive is signed as archive \"quorvane-0.5.0-debug.tar.gz\", not as the "
         "offered archive \"" +
             name + "\"."},
        {"only the version", "quorvane 0.5.0",
         "The update signature names no platform, so it cannot vouch for this installation's "
         "platform \"" +
             platform + "\"."},
        {"no archive name", "quorvane 0.5.0 " + platform,
         "The update signature names no archive, so it cannot vouch for the offered archive \"" +
             name + "\"."},
        {"two blanks between fields", "quorvane  0.5.0 " + platform + " " + name,
         "The update signature's trusted comment \"quorvane  0.5.0 " + platform + " " + name +
             "\" does not read \"quorvane <version> <platform> <archive name>\"."},
        {"more than the four fields", Signer::release_comment() + " beta",
         "The update signature's trusted comment \"" + Signer::release_comment() +
             " beta\" does not read \"quorvane <version> <platform> <archive name>\"."},
        {"another product", "quorvane-lite 0.5.0 " + platform + " " + name,
         "does not read \"quorvane <version> <platform> <archive name>\"."},
        {"minisign's own comment", "timestamp:1738312200\tfile:quorvane.tar.gz",
         "The update signature's trusted comment \"timestamp:1738312200\\tfile:quorvane.tar.gz\" "
         "does not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty list, so a request for the archive can only come from the
        // case at hand.
        server_.clear_requests();
        // The signature is sound for these bytes and this key. What the comment says is the one
        // reason to refuse, and it is known from the feed before the archive is fetched.
        offer(archive, signer_.sign(archive, false, c.comment));
        auto found = check();
        ASSERT_TRUE(found.ok() && found.value());
        Download d = download(*found.value());
        ASSERT_FALSE(d.result.ok());
        EXPECT_NE(d.result.error().message.find(c.error), std::string::npos)
            << d.result.error().message;
        EXPECT_TRUE(d.chunks.empty());
        for (const std::string& request : server_.requests())
            EXPECT_NE(request, kArchivePath) << "the archive was requested";
        EXPECT_EQ(read_file(install_dir_ / "quorvane"), "old executable");
    }
    // Signed as what is offered, as scripts/release signs it; the address's query is no part of
    // the archive's name.
    const std::string query = std::string(kArchivePath) + "?mirror=2";
    // The stub server looks routes up with their query, so the archive has to be set under the
    // full address for this download.
    server_.set(query, {200, archive});
    server_.set(kFeedPath, {200, feed("0.5.0", server_.url(query), signer_.sign(archive)).dump()});
    auto found = check();
    ASSERT_TRUE(found.ok() && found.value());
    auto d = download(*found.value());
    EXPECT_TRUE(d.result.ok()) << d.result.error().message;
}

// ---------------------------------------------------------------------------------------------
// Long values from outside: an error names each by its first 64 characters, never whole.

TEST_F(UpdaterTest, ErrorsQuoteAtMost64CharactersOfALongValue) {
    const std::string archive = make_archive({file("quorvane", "new executable", 0755)});
    const std::string signature = signer_.sign(archive);
    // Each value is 2,000 characters; its first 64 and "…" are what the error shows.
    const auto long_value = [](std::string head, char fill) {
        // Pads the given start to 2,000 characters, so the recognisable part stays within the 64
        // that are shown.
        head.resize(2000, fill);
        return head;
    };
    // The values are plain ASCII, so 64 bytes are 64 characters here. The ellipsis follows them
    // and is not counted.
    const auto shown = [](const std::string& value) { return value.substr(0, 64) + "\u2026"; };
    // Hyphens are allowed in a pre-release, so everything up to the final "!" is well formed and
    // the fault lies at the very end of the value.
    const std::string version = long_value("1.0.0-", '-') + "!";
    const std::string address = long_value("http://example.com/", 'a');
    // A long fraction with no offset after it, so the date is refused for what is missing and not
    // for its length.
    const std::string date = long_value("2025-01-31T09:30:00.", '5');
    const std::string nines(900, '9');
    // The address passes the checks, as it is on the loopback host and its name without the query
    // matches the signature. The server has no route for this query and answers 404, which makes
    // the download itself fail.
    const std::string download_url =
        server_.url(long_value(kArchivePath + std::string("?q="), 'q'));
    const std::string entry = long_value("../", 'e');

    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the feed's version",
         [&] {
             server_.set(kFeedPath, {200, feed(version, address, signature).dump()});
         },
         "The update feed's version \"" + shown(version) + "\" is not a semantic version."},
        {"the archive address",
         [&] {
             server_.set(kFeedPath, {200, feed("0.5.0", address, signature).dump()});
         },
         "The update archive address " + shown(address) + " is not an HTTPS address."},
        {"the publication date",
         [&] {
             json f = feed("0.5.0", server_.url(kArchivePath), signature);
             f["pub_date"] = date;
             server_.set(kFeedPath, {200, f.dump()});
         },
         "The update feed's pub_date \"" + shown(date) + "\" is not an RFC 3339 date."},
        {"a 900-digit signed version",
         [&] {
             offer(archive, signer_.sign(archive, false,
                                         "quorvane " + nines + " " + std::string(kUpdatePlatform) +
                                             " quorvane-0.5.0.tar.gz"));
         },
         "The update archive is signed as version \"" + shown(nines) +
             "\", not as the offered version \"0.5.0\"."},
        {"the download address",
         [&] {
             server_.set(kFeedPath, {200, feed("0.5.0", download_url, signature).dump()});
         },
         "Downloading " + shown(download_url) + " failed: "},
        {"an archive entry's name",
         [&] {
             const std::string bad = make_archive({file(entry, "x")});
             offer(bad, signer_.sign(bad));
         },
         "The update archive entry \"" + shown(entry) + "\" points outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        std::string error;
        // The values fail at different steps, so the case takes the error of whichever step stops
        // first: the check, the download or the install.
        auto found = check();
        if (!found.ok()) {
            error = found.error().message;
        } else {
            ASSERT_TRUE(found.value());
            auto d = download(*found.value());
            if (!d.result.ok())
                error = d.result.error().message;
            else if (auto installed = found.value()->install(d.result.value()); !installed.ok())
                error = installed.error().message;
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // One value in full would already be 900 characters or more, so the bound catches a
        // message that quotes it anywhere, even beside the shortened form.
        EXPECT_LT(error.size(), 400u) << error;
    }
}

TEST(MinisignFile, TheLegacyFormIsVerifiedOnlyForSmallFiles) {
    TempDir work;
    Signer signer(work.path());
    ASSERT_TRUE(signer.ready());
    auto key = minisign::read_public_key(signer.pubkey());
    ASSERT_TRUE(key.ok());
    const std::string small = "a small archive";
    // Read from the base64 text, as the feed carries it; verify_file takes the parsed key and
    // signature.
    auto legacy = minisign::read_signature(signer.sign(small, /*legacy=*/true));
    ASSERT_TRUE(legacy.ok());
    const int fd = memfd_create("archive", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Leaves the file offset at the end, so verifying must not depend on where the descriptor
    // happens to stand.
    ASSERT_EQ(write(fd, small.data(), small.size()), static_cast<ssize_t>(small.size()));
    EXPECT_TRUE(minisign::verify_file(key.value(), legacy.value(), fd, small.size()).ok());
    // Past the bound the file is never read into memory: refused on its size.
    auto big =
        minisign::verify_file(key.value(), legacy.value(), fd, minisign::kMaxLegacySignedBytes + 1);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(
        big.error().message.find("legacy form, which is verified only for archives up to 32 MiB"),
        std::string::npos)
        << big.error().message;
    close(fd);
}

// The restart runs the executable's path anew, which must name the replaced file.
TEST(CurrentExe, NamesTheReplacedFileAfterAnUpdate) {
    TempDir dir;
    const fs::path probe = dir.path() / "quorvane";
    // Works on a copy, since the probe renames a text file over its own path and would destroy the
    // built program.
    fs::copy_file(current_exe_probe_path(), probe);
    const fs::path output = dir.path() / "output";
    std::string command = probe.string();
    // The probe prints to its standard output; capture it through a file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened on the file before the probe starts, so its printf ends up there.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0600);
    // posix_spawn takes pointers to characters that may be changed, which is why the path was
    // copied into a string of its own.
    char* argv[] = {command.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The probe tells its steps apart by exit status: 2 for the first lookup, 3 for the rename and
    // 4 for the second lookup. The raw wait status is printed when this fails.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Linux reports the path of a running program whose file has been replaced with " (deleted)"
    // at the end. A restart with that text would find no file, so the plain path is expected here.
    EXPECT_EQ(read_file(output), probe.string() + "\n");
}

}  // namespace
}  // namespace quorvane::desktop

// Peak memory of updating from a large archive, as a ratio to the bare download of the same bytes.
//
//   updater_bench [MiB]      (default 500)
//
// Writes a signed tar archive holding one file of that many MiB of incompressible bytes, serves
// it and its feed on 127.0.0.1, then runs, each in a fresh process of its own: the bare download
// (the HTTP client handing every chunk to nothing), and the whole update (check, download to the
// temporary file, signature, staging, read-back, swap). Prints the peak resident memory of each
// (the kernel's maxrss of the process), their ratio and their times.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/updater.hpp"
#include "desktop/updater_http.hpp"

// Run with no mode switch, the program prepares a signed archive and a feed, then starts itself
// again as a child for each measurement, with --bare-download or --whole-update. The children
// fetch from a FileServer thread in the parent, so the server's memory is not part of their peaks.
// run collects each child's exit status, peak and time, and main keeps the lowest figures of three
// rounds. The key, the signature, the server and the feed must be made in that order, since each
// step needs what came before.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvane::desktop::UpdaterSettings;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The signature and public key files are encoded whole, since the feed and the updater settings
// carry them as base64 text.
std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, which must not end up in the JSON or the
    // arguments: 3 bytes need 5 places, of which 4 are kept.
    out.resize(out.size() - 1);
    return out;
}

// The default status of -1 stands for a process that could not be started or did not exit
// normally, so comparing with 0 catches those cases as well.
struct Finished {
    int status = -1;
    long peak_kib = 0;
    double seconds = 0;
};

// Runs a command, its output discarded unless `quiet` is false; answers its status and peak.
Finished run(const std::vector<std::string>& argv, bool quiet = true) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a command that prompts gets end of file instead of blocking the
    // benchmark. Standard error is left alone, which keeps a child's messages visible even when
    // quiet.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Finished finished;
    // posix_spawn does not search PATH, so the first argument has to be a path to the executable.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        struct rusage usage {};
        int status = 0;
        // wait4 reports the usage of this one child. The total for all waited-for children would
        // carry the highest peak from one run into the next and hide the difference being
        // measured.
        if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
            finished.status = WEXITSTATUS(status);
            finished.peak_kib = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    finished.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return finished;
}

// A tar archive of one file of `mib` MiB of bytes no compressor shrinks, written piece by piece.
void write_archive(const fs::path& path, std::uint64_t mib) {
    struct archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_filename(writer, path.c_str());
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "quorvane");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    // The size goes into the header ahead of the data, so the loop below must write exactly that
    // much: mib pieces of 1 MiB, for 500 MiB 524,288,000 bytes.
    archive_entry_set_size(entry, static_cast<la_int64_t>(mib << 20));
    archive_write_header(writer, entry);
    // One reused 1 MiB buffer keeps this process small whatever the size of the archive.
    std::vector<unsigned char> piece(1 << 20);
    for (std::uint64_t i = 0; i < mib; ++i) {
        randombytes_buf(piece.data(), piece.size());
        archive_write_data(writer, piece.data(), piece.size());
    }
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
}

// Serves the files of one directory on 127.0.0.1, one connection at a time.
class FileServer {
  public:
    // Binds to port 0, so the kernel picks a free port, and reads the choice back with
    // getsockname. The thread starts last, when the socket is listening and the members it reads
    // are set. From then on connections queue even while serve is busy.
    explicit FileServer(fs::path dir) : dir_(std::move(dir)) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_, 8) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("updater_bench: the file server cannot listen");
            std::exit(1);
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FileServer() {
        // Set before the shutdown that wakes the blocked accept4, so that serve sees it when it
        // tests the loop condition again; otherwise the join would not return.
        stopping_ = true;
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        thread_.join();
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

  private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            // A request may arrive in several reads; the blank line marks the end of its headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // For "GET /latest.json HTTP/1.1" the space and slash are found at 3, so start is 5;
            // the next space is at 16, and the 11 characters between are the name.
            const std::size_t start = request.find(" /") + 2;
            const std::string name = request.substr(start, request.find(' ', start) - start);
            const int file = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            // A name containing a slash gets the 404 answer even if the file opened, which limits
            // the server to files directly in dir_. The descriptor is closed below in either case.
            if (name.find('/') != std::string::npos || file < 0 || ::fstat(file, &info) != 0) {
                const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                (void)!::write(client, missing.data(), missing.size());
            } else {
                const std::string head =
                    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(info.st_size) + "\r\n\r\n";
                (void)!::write(client, head.data(), head.size());
                // sendfile advances offset itself, so a partial send continues where it stopped,
                // and the file's bytes need no buffer in this process.
                off_t offset = 0;
                while (offset<info.st_size&& ::sendfile(
                           client, file, &offset,
                           static_cast<std::size_t>(info.st_size - offset))> 0) {
                }
            }
            if (file >= 0)
                ::close(file);
            ::close(client);
        }
    }

    fs::path dir_;
    int socket_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The measured halves, each run as a process of its own.
int bare_download(const std::string& url) {
    // The baseline keeps no body and its callback discards each chunk, leaving the cost of the
    // HTTP client itself. The limit is 4 GiB, well above the default 500 MiB archive.
    quorvane::desktop::HttpGetOptions options;
    options.max_bytes = std::uint64_t{4} << 30;
    options.keep_body = false;
    options.fail_on_http_error = true;
    auto response = quorvane::desktop::http_get(
        url, options,
        [](std::span<const std::uint8_t>,
           std::optional<std::uint64_t>) -> quorvane::desktop::DesktopResult<void> { return {}; });
    if (!response.ok()) {
        std::fprintf(stderr, "updater_bench: %s\n", response.error().message.c_str());
        return 1;
    }
    return 0;
}

// Runs check, download and install in turn, each on the result of the one before. The first
// failure prints its message and gives exit status 1, which makes main abandon the benchmark.
int whole_update(const std::string& feed_url, const std::string& pubkey,
                 const std::string& install_dir) {
    UpdaterSettings settings;
    settings.endpoints = {feed_url};
    settings.pubkey = pubkey;
    // Has to be lower than the 0.5.0 in the feed, or there would be no update to offer.
    settings.current_version = "0.4.0";
    settings.install_dir = install_dir;
    const auto fail = [](const std::string& message) {
        std::fprintf(stderr, "updater_bench: %s\n", message.c_str());
        return 1;
    };
    auto updater = quorvane::desktop::build_updater(settings);
    if (!updater.ok())
        return fail(updater.error().message);
    auto update = updater.value()->check();
    // An empty value in a successful result means no update was found; that is a failure here, as
    // nothing would be measured.
    if (!update.ok() || !update.value())
        return fail(update.ok() ? "nothing offered" : update.error().message);
    auto archive = update.value()->download(nullptr, nullptr);
    if (!archive.ok())
        return fail(archive.error().message);
    auto installed = update.value()->install(archive.value());
    return installed.ok() ? 0 : fail(installed.error().message);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs in parent and children alike, before the random bytes, the base64 or the signature
    // work. libsodium answers a negative number only on failure.
    if (sodium_init() < 0)
        return 1;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The child modes are handled before the scratch directory is made, so a measured process
    // neither creates an archive nor starts a server.
    if (args.size() == 2 && args[0] == "--bare-download")
        return bare_download(args[1]);
    if (args.size() == 4 && args[0] == "--whole-update")
        return whole_update(args[1], args[2], args[3]);
    const std::uint64_t mib = args.empty() ? 500 : std::strtoull(args[0].c_str(), nullptr, 10);

    char pattern[] = "/tmp/quorvane-updater-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path work = pattern;
    const fs::path served = work / "served";
    const fs::path install = work / "install";
    fs::create_directories(served);
    fs::create_directories(install);
    std::ofstream(install / "quorvane") << "old executable";

    std::printf("updater_bench: writing and signing a %llu MiB archive in %s\n",
                static_cast<unsigned long long>(mib), work.c_str());
    // Flushed because writing and signing can take long, and buffered text would not show until
    // later.
    std::fflush(stdout);
    write_archive(served / "quorvane.tar", mib);
    // The keys and signature stay in work, outside served, so the server cannot hand them out; the
    // signature reaches the updater inside the feed.
    const std::string pub = (work / "key.pub").string(), sec = (work / "key.sec").string();
    const std::string signature = (work / "quorvane.tar.minisig").string();
    // -W makes a key without a password, which run could not supply as it gives the command an
    // empty input. The comment signed with -t names the same version, platform and file as the
    // feed, so change them together.
    if (run({MINISIGN_COMMAND, "-G", "-W", "-f", "-p", pub, "-s", sec}).status != 0 ||
        run({MINISIGN_COMMAND, "-S", "-s", sec, "-m", (served / "quorvane.tar").string(), "-x",
             signature, "-t",
             "quorvane 0.5.0 " + std::string(quorvane::desktop::kUpdatePlatform) + " quorvane.tar"})
                .status != 0) {
        std::fprintf(stderr, "updater_bench: minisign could not make or sign with a key\n");
        return 1;
    }
    // Must exist before the feed is written, because the archive's URL contains the port the
    // kernel chose.
    FileServer server(served);
    // The stream is a temporary, so the file is complete and closed at the end of this statement,
    // before a child can ask for it.
    std::ofstream(served / "latest.json")
        << "{\"version\":\"0.5.0\",\"platforms\":{\"" << quorvane::desktop::kUpdatePlatform
        << "\":{\"url\":\"" << server.url("quorvane.tar") << "\",\"signature\":\""
        << base64(read_file(signature)) << "\"}}}";

    // The resolved path works for posix_spawn however the program was started, even when the shell
    // found it through PATH.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The best of three runs of each: the machine is shared.
    Finished bare{0, 1L << 40, 1e9}, update{0, 1L << 40, 1e9};
    for (int round = 0; round < 3; ++round) {
        Finished b = run({self, "--bare-download", server.url("quorvane.tar")}, false);
        // Puts the placeholder back, so that each round replaces the same old file and not the one
        // installed by the round before.
        std::ofstream(install / "quorvane") << "old executable";
        Finished u = run({self, "--whole-update", server.url("latest.json"), base64(read_file(pub)),
                          install.string()},
                         false);
        if (b.status != 0 || u.status != 0) {
            std::fprintf(stderr, "updater_bench: a run failed (%d, %d)\n", b.status, u.status);
            fs::remove_all(work);
            return 1;
        }
        // Each figure has its own minimum, so the peak and the time printed for one half may come
        // from different rounds.
        bare.peak_kib = std::min(bare.peak_kib, b.peak_kib);
        bare.seconds = std::min(bare.seconds, b.seconds);
        update.peak_kib = std::min(update.peak_kib, u.peak_kib);
        update.seconds = std::min(update.seconds, u.seconds);
    }
    // The placeholder is 14 bytes and the archive's file mib * 1,048,576, so the size tells
    // whether the last round's swap took place. It has to be read before the directory is removed.
    const bool installed = fs::file_size(install / "quorvane") == (mib << 20);
    fs::remove_all(work);
    if (!installed) {
        std::fprintf(stderr, "updater_bench: the update did not install the archive's file\n");
        return 1;
    }
    std::printf("archive                    %8llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("bare download: peak        %8.1f MiB  %6.2f s\n", bare.peak_kib / 1024.0,
                bare.seconds);
    std::printf("whole update:  peak        %8.1f MiB  %6.2f s\n", update.peak_kib / 1024.0,
                update.seconds);
    // Peaks of 10,240 KiB for the bare download and 15,360 KiB for the update give a ratio of 1.50
    // and, in the next line, 5.0 MiB above it.
    std::printf("peak ratio (update / bare) %8.2f\n",
                static_cast<double>(update.peak_kib) / static_cast<double>(bare.peak_kib));
    std::printf("peak above the bare download %6.1f MiB\n",
                (update.peak_kib - bare.peak_kib) / 1024.0);
    return 0;
}

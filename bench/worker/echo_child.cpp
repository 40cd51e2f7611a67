// A minimal worker for measuring: answers every request line with an empty success reply that
// carries the request's id, without a JSON library. A request whose method is "burst" first gets
// params.count progress lines. This is the baseline against which the engine's own cost is seen.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string_view field(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view rest = line.substr(at + key.size());
    return rest.substr(0, rest.find_first_of("\",}"));
}

bool write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    std::string pending;
    char chunk[8192];
    for (;;) {
        const auto feed = pending.find('\n');
        if (feed == std::string::npos) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                return 0;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        const std::string line = pending.substr(0, feed);
        pending.erase(0, feed + 1);
        const std::string id(field(line, "\"id\":\""));
        std::string out;
        if (field(line, "\"method\":\"") == "burst") {
            const long count =
                std::strtol(std::string(field(line, "\"count\":")).c_str(), nullptr, 10);
            const std::string progress = "{\"event\":\"location_applying\",\"id\":\"" + id +
                                         "\",\"kind\":\"event\",\"operation_id\":\"" + id +
                                         "\",\"stage\":\"location_set\"}\n";
            out.reserve(progress.size() * static_cast<std::size_t>(count) + 64);
            for (long i = 0; i < count; ++i) {
                out += progress;
            }
        }
        out += "{\"id\":\"" + id + "\",\"ok\":true,\"result\":{}}\n";
        if (!write_all(out)) {
            return 1;
        }
    }
}

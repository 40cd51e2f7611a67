// The worker's output as the line reader cuts it (each line up to and including its line feed, at
// most the longest line accepted; what follows the last line feed is a line that never ended),
// each line read for one request. Any input must give an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::string_view kId = "0f3c9a52-8d1e-4b7a-9c2f-5e6d7a8b9c0d";
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed == std::string_view::npos ? rest.size() : feed + 1);
        if (line.size() > quorvane::kMaxWorkerLineBytes) {
            line = line.substr(0, quorvane::kMaxWorkerLineBytes);
        }
        const quorvane::WorkerLine read = quorvane::read_worker_line(line, kId);
        if (const auto* failure = std::get_if<quorvane::RequestFailure>(&read)) {
            // A failure's text goes to the user: never the whole of a long line.
            if (failure->error.message.size() > 4096) {
                __builtin_trap();
            }
        }
        rest.remove_prefix(line.size());
    }
    return 0;
}

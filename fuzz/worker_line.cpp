// The worker's lines in both of the protocol's readings. The quick reading of the common progress
// line must mean what the full reading means: the same notice where it reads one, a refusal where
// it refuses. Each input is read twice: cut as the line reader cuts the worker's output (each line
// up to and including its line feed, at most the longest line accepted; what follows the last line
// feed is a line that never ended), and as the recipe of one line near the quick reading's form,
// whose blanks, keys and values the input chooses, so that the fuzzer spends its time where the
// two readings could part; and as the recipe of one line nested as deep as a line may be, so that
// depths no input of a few kilobytes could spell are reached. Any input must give an answer, never
// a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bounded_json.hpp"
#include "worker_protocol.hpp"

namespace {

constexpr std::string_view kId = "0f3c9a52-8d1e-4b7a-9c2f-5e6d7a8b9c0d";

void check_both_readings(std::string_view line) {
    using Verdict = quorvane::PlainProgressReading::Verdict;
    const quorvane::WorkerLine full = quorvane::read_worker_line_as_json(line, kId);
    const quorvane::PlainProgressReading quick = quorvane::read_plain_progress_line(line, kId);
    switch (quick.verdict) {
        case Verdict::progress: {
            const auto* progress = std::get_if<quorvane::WorkerProgress>(&full);
            if (progress == nullptr || *progress != quick.progress) {
                __builtin_trap();
            }
            // The protocol's reading takes the quick one here (and the full one otherwise).
            const quorvane::WorkerLine read = quorvane::read_worker_line(line, kId);
            if (std::get_if<quorvane::WorkerProgress>(&read) == nullptr ||
                std::get<quorvane::WorkerProgress>(read) != quick.progress) {
                __builtin_trap();
            }
            break;
        }
        case Verdict::refused:
            if (!std::holds_alternative<quorvane::RequestFailure>(full)) {
                __builtin_trap();
            }
            break;
        case Verdict::not_plain:
            break;
    }
    if (const auto* failure = std::get_if<quorvane::RequestFailure>(&full)) {
        // A failure's text goes to the user: never the whole of a long line.
        if (failure->error.message.size() > 4096) {
            __builtin_trap();
        }
    }
}

// A blank as JSON knows it, or any byte at all; none once the input is used up.
std::string blank(FuzzedDataProvider& input) {
    std::string text;
    for (int count = input.ConsumeIntegralInRange(0, 2); count > 0; --count) {
        text += input.ConsumeBool() ? input.ConsumeIntegral<char>()
                                    : " \t\r\n"[input.ConsumeIntegralInRange(0, 3)];
    }
    return text;
}

// `usual`, or any text the input gives in its place (quotes and escapes included).
std::string text(FuzzedDataProvider& input, std::string_view usual) {
    return input.ConsumeBool() ? input.ConsumeRandomLengthString(40) : std::string(usual);
}

// The worker's own progress line, its entries in the order the input chooses, any of its keys,
// values and blanks replaced as the input says, an entry left out or one more added. An input used
// up reads as the line itself.
std::string near_plain_line(FuzzedDataProvider& input) {
    std::array<std::pair<std::string_view, std::string_view>, 5> entries = {{
        {"kind", "event"},
        {"event", "device_info"},
        {"id", kId},
        {"operation_id", kId},
        {"stage", "lockdown_connect"},
    }};
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        std::swap(entries[i], entries[input.ConsumeIntegralInRange<std::size_t>(i, 4)]);
    }
    std::size_t count = entries.size();
    count -= input.ConsumeIntegralInRange<std::size_t>(0, 1);  // the last entry left out
    count += input.ConsumeIntegralInRange<std::size_t>(0, 1);  // the first one again
    std::string line = blank(input) + "{";
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [key, value] = entries[i % entries.size()];
        line += (i == 0 ? "" : ",") + blank(input) + '"' + text(input, key) + '"' + blank(input) +
                ':' + blank(input) + '"' + text(input, value) + '"' + blank(input);
    }
    return line + "}" + blank(input) + "\n";
}

// Appends `count` copies of `piece` to `text`, in as few appends as doublings.
void append_repeated(std::string& text, std::string_view piece, std::size_t count) {
    if (count == 0) {
        return;
    }
    const std::size_t start = text.size();
    const std::size_t size = piece.size() * count;
    text.append(piece);
    while (text.size() - start < size) {
        text.append(text, start, std::min(text.size() - start, size - (text.size() - start)));
    }
}

// A line that nests `depth` arrays or objects at the place the input chooses: the whole line, a
// reply's result or a progress line's id. A line deeper than the reader's bound must be refused as
// invalid JSON.
void check_deep_line(FuzzedDataProvider& input) {
    enum Place { whole_line, in_result, in_progress_id };
    const auto place = static_cast<Place>(input.ConsumeIntegralInRange<int>(0, in_progress_id));
    const bool objects = input.ConsumeBool();
    const std::string_view open = objects ? "{\"a\":" : "[";
    const std::string_view close = objects ? "}" : "]";
    const std::size_t most = (quorvane::kMaxWorkerLineBytes - 256) / (open.size() + close.size());
    // Near the bound (a quarter of the lines: a value that deep is built, which takes its time), or
    // below a power of two the input picks, each as likely as the next: mostly short lines, and now
    // and then one as deep as the longest line holds.
    std::size_t depth = 0;
    if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
        depth = input.ConsumeIntegralInRange<std::size_t>(quorvane::kMaxJsonDepth - 4,
                                                          quorvane::kMaxJsonDepth + 4);
    } else {
        const int bits = input.ConsumeIntegralInRange<int>(0, 20);
        depth =
            std::min(most, input.ConsumeIntegralInRange<std::size_t>(0, std::size_t{1} << bits));
    }
    const std::string id = "\"" + std::string(kId) + "\"";
    // Kept from run to run, so that a line of a megabyte costs no fresh memory each time.
    static std::string line;
    line.clear();
    line.reserve(quorvane::kMaxWorkerLineBytes);
    line += place == whole_line  ? ""
            : place == in_result ? "{\"id\":" + id + ",\"ok\":true,\"result\":"
                                 : std::string("{\"event\":\"device_info\",\"id\":");
    append_repeated(line, open, depth);
    line += objects ? "1" : "";
    append_repeated(line, close, depth);
    line += place == whole_line ? ""
            : place == in_result
                ? "}"
                : ",\"kind\":\"event\",\"operation_id\":" + id + ",\"stage\":\"s\"}";
    line += "\n";
    check_both_readings(line);
    const std::size_t levels = depth + (place == whole_line ? 0 : 1);
    if (levels > quorvane::kMaxJsonDepth) {
        const quorvane::WorkerLine read = quorvane::read_worker_line(line, kId);
        const auto* failure = std::get_if<quorvane::RequestFailure>(&read);
        if (failure == nullptr ||
            failure->error.message != "The device bridge returned invalid JSON.") {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        std::string_view line =
            rest.substr(0, feed == std::string_view::npos ? rest.size() : feed + 1);
        if (line.size() > quorvane::kMaxWorkerLineBytes) {
            line = line.substr(0, quorvane::kMaxWorkerLineBytes);
        }
        check_both_readings(line);
        rest.remove_prefix(line.size());
    }
    FuzzedDataProvider input(data, size);
    check_both_readings(near_plain_line(input));
    // The deep line's few choices come from the input's last bytes, whatever the recipe above left;
    // one input in four makes one, so that the two readings above keep most of the time.
    FuzzedDataProvider deep(data, size);
    if (deep.ConsumeIntegralInRange<int>(0, 3) == 0) {
        check_deep_line(deep);
    }
    return 0;
}

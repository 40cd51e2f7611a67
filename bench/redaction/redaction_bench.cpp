// Redactor::redact over texts full of what it hides. The time per byte must stay flat as the text
// grows: compare the 2,000-character text with the 128 KiB one, and the size series.
#include <benchmark/benchmark.h>

#include <string>

#include "redaction.hpp"

namespace {

const char* const kHome = "/Users/tester";

// Worker-style output lines: paths below the home, device identifiers, coordinates, plain words.
std::string typical_text(std::size_t bytes) {
    static const char* const kLines[] = {
        "Traceback: /Users/tester/Library/Application Support/quorvane/bridge.py line 42\n",
        "device 00008030-001A2D3E0E38802E not ready, udid=00008110000A1B2C3D4E5F60\n",
        "set location lat=59.329310, lon=18.068581 [59.3293,18.0686] radius 2.5\n",
        "tunnel rsd 1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b port 58783\n",
        "plain words with numbers 1.5 and 12.345 and x59.32931 and /Users/tester2\n",
        "\u00e9tat: appareil verrouill\u00e9 \u2014 d\u00e9verrouillez l\u2019iPhone\n",
    };
    std::string text;
    text.reserve(bytes + 128);
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += kLines[i % std::size(kLines)];
    }
    text.resize(bytes);
    return text;
}

// Texts that make a backtracking matcher work hard: hexadecimal runs just too long to be an
// identifier, digit runs with decimal points but no boundary, and boundary characters galore.
std::string adversarial_text(std::size_t bytes) {
    static const std::string kChunk = std::string(41, 'a') + " " + "12345678-" +
                                      std::string(33, 'b') + "_ " + ", , : = [ 1.234 " +
                                      std::string(60, '9') + "." + std::string(3, '9') + " ";
    std::string text;
    text.reserve(bytes + kChunk.size());
    while (text.size() < bytes) {
        text += kChunk;
    }
    text.resize(bytes);
    return text;
}

void run(benchmark::State& state, const std::string& text) {
    const quorvane::Redactor redactor{std::string(kHome)};
    for (auto _ : state) {
        std::string out = redactor.redact(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(text.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RedactTypical(benchmark::State& state) {
    run(state, typical_text(static_cast<std::size_t>(state.range(0))));
}

void BM_RedactAdversarial(benchmark::State& state) {
    run(state, adversarial_text(static_cast<std::size_t>(state.range(0))));
}

// 2,000 characters (the kept length) and 128 KiB, with steps between to show the trend.
BENCHMARK(BM_RedactTypical)
    ->Arg(2000)
    ->Arg(16 << 10)
    ->Arg(128 << 10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedactAdversarial)
    ->Arg(2000)
    ->Arg(16 << 10)
    ->Arg(128 << 10)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

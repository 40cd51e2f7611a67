// How an error names a bad input: by a short prefix, enough to recognise it, never the whole of a
// text that may be megabytes long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr std::size_t kQuotedCodePoints = 64;

// The first kQuotedCodePoints code points of `text` (cut between UTF-8 sequences), followed by
// "…" when something was left off.
inline std::string short_prefix(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t points = 0; end < text.size() && points < kQuotedCodePoints; ++points) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    if (end >= text.size()) {
        return std::string(text);
    }
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6";  // …
}

}  // namespace quorvane

#include "redaction.hpp"

#include <re2/re2.h>

#include <cstdlib>

#include "base/utf8.hpp"

namespace quorvane {

namespace {

// Unicode word characters (letters and other alphabetic characters, marks, decimal digits,
// connector punctuation, joiners): what a word boundary separates from everything else.
#define QUORVANE_WORD_CLASS                                                               \
    R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149})" \
    R"(\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})"

// Unicode white space.
#define QUORVANE_SPACE_CLASS \
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

RE2::Options pattern_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    return options;
}

// A device identifier between word boundaries: 8 hexadecimal digits, a hyphen and 16 to 32 more,
// or one run of 24 to 40. RE2 has no word boundary for Unicode text, so the pattern matches the
// character on each side (or the text's edge) as well as the identifier.
const RE2& udid_regex() {
    static const RE2 pattern("(?:^|[^" QUORVANE_WORD_CLASS
                             "])"
                             "(?:[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16,32}|[0-9A-Fa-f]{24,40})"
                             "(?:$|[^" QUORVANE_WORD_CLASS "])",
                             pattern_options());
    return pattern;
}

// A number with four or more decimals after the start of the text or after white space, ",",
// ":", "=" or "["; that boundary character belongs to the match.
const RE2& coordinate_regex() {
    static const RE2 pattern("(?:^|[" QUORVANE_SPACE_CLASS R"(,:=\[])-?\p{Nd}{1,3}\.\p{Nd}{4,})",
                             pattern_options());
    return pattern;
}

#undef QUORVANE_WORD_CLASS
#undef QUORVANE_SPACE_CLASS

std::vector<std::size_t> failure_table(std::string_view needle) {
    std::vector<std::size_t> table(needle.size(), 0);
    std::size_t k = 0;
    for (std::size_t i = 1; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) {
            k = table[k - 1];
        }
        if (needle[i] == needle[k]) {
            ++k;
        }
        table[i] = k;
    }
    return table;
}

// Every occurrence of `needle`, left to right without overlap, replaced by `replacement`;
// Knuth-Morris-Pratt keeps this linear in the text whatever the needle.
std::string replace_all(std::string text, std::string_view needle,
                        const std::vector<std::size_t>& table, std::string_view replacement) {
    std::string out;
    std::size_t matched = 0;
    std::size_t copied = 0;  // text before this index is already in `out`
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (matched > 0 && text[i] != needle[matched]) {
            matched = table[matched - 1];
        }
        if (text[i] == needle[matched]) {
            ++matched;
        }
        if (matched == needle.size()) {
            std::size_t start = i + 1 - needle.size();
            if (copied == 0) {
                out.reserve(text.size());
            }
            out.append(text.data() + copied, start - copied);
            out.append(replacement);
            copied = i + 1;
            matched = 0;
        }
    }
    if (copied == 0) {
        return text;
    }
    out.append(text.data() + copied, text.size() - copied);
    return out;
}

bool is_ascii_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string replace_device_ids(std::string text) {
    const RE2& pattern = udid_regex();
    const re2::StringPiece input(text);
    std::string out;
    std::size_t copied = 0;
    std::size_t position = 0;
    re2::StringPiece match;
    // Only the whole match is asked for, which RE2 finds with its fast automaton alone. The
    // identifier inside it runs from the first to the last hexadecimal digit: the boundary
    // characters on either side are never hexadecimal digits (those are word characters).
    while (position < input.size() &&
           pattern.Match(input, position, input.size(), RE2::UNANCHORED, &match, 1)) {
        std::size_t start = static_cast<std::size_t>(match.data() - input.data());
        std::size_t end = start + match.size();
        while (!is_ascii_hex(text[start])) {
            ++start;
        }
        while (!is_ascii_hex(text[end - 1])) {
            --end;
        }
        out.append(text, copied, start - copied);
        out += "<device-id>";
        copied = end;
        // The character after the identifier may be the boundary before the next one.
        position = end;
    }
    if (copied == 0) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

Redactor::Redactor(std::optional<std::string> home) : home_(std::move(home)) {
    if (home_ && !home_->empty() && utf8::is_valid(*home_) &&
        home_->find('\0') == std::string::npos) {
        needle_ = *home_;
        kmp_ = failure_table(needle_);
    }
}

Redactor Redactor::from_environment() {
    if (const char* home = std::getenv("HOME")) {
        return Redactor(std::string(home));
    }
    if (const char* profile = std::getenv("USERPROFILE")) {
        return Redactor(std::string(profile));
    }
    return Redactor(std::nullopt);
}

std::string Redactor::redact(std::string_view text) const {
    std::string scrubbed = utf8::sanitize_dropping_nul(text);
    if (!needle_.empty()) {
        scrubbed = replace_all(std::move(scrubbed), needle_, kmp_, "<home>");
    }
    scrubbed = replace_device_ids(std::move(scrubbed));
    RE2::GlobalReplace(&scrubbed, coordinate_regex(), "<coordinate>");
    scrubbed.resize(utf8::prefix(scrubbed, kMaxCharacters).size());
    return scrubbed;
}

}  // namespace quorvane

// UTF-8 text: counting and cutting by characters (Unicode scalar values) rather than bytes, and the
// one rule by which bytes that are not UTF-8 become text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::utf8 {

// Characters in valid UTF-8 text.
std::size_t length(std::string_view text);

// The longest beginning of `text` with at most `max_characters` characters, never cut inside one.
std::string_view prefix(std::string_view text, std::size_t max_characters);

bool is_valid(std::string_view text);

// One character read from a text. A byte that does not begin a valid sequence, together with
// the continuation bytes that follow it, is one broken character read as U+FFFD.
struct Decoded {
    char32_t character = 0;
    std::size_t bytes = 0;
    bool valid = false;
};

// The character starting at `text[at]`; `at` is below text.size().
Decoded decode(std::string_view text, std::size_t at);

// `text` with each broken character (see Decoded) replaced by one U+FFFD.
std::string sanitize(std::string_view text);

// sanitize(), and every NUL character dropped.
std::string sanitize_dropping_nul(std::string_view text);

}  // namespace quorvane::utf8

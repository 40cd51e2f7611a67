// Counting and cutting UTF-8 text by characters (Unicode scalar values) rather than bytes.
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

// `text` with each invalid sequence replaced by U+FFFD and every NUL character dropped.
std::string sanitize_dropping_nul(std::string_view text);

}  // namespace quorvane::utf8

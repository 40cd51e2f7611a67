// Small text helpers: trimming, and showing an outside text inside a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);

// How an error names a bad input: by a short prefix, enough to recognise it, never the whole of
// a text that may be megabytes long.
inline constexpr std::size_t kQuotedCodePoints = 64;

// The first kQuotedCodePoints characters of `text` (never cut inside one), followed by "…" when
// something was left off.
std::string short_prefix(std::string_view text);

// Text shown inside a fault message: between double quotes, with quotes, backslashes and control
// characters escaped, so that a name from outside cannot break the message or the log line.
// `a"b` reads "a\"b"; a newline reads \n, other control characters \u{1b}.
std::string in_quotes(std::string_view text);

}  // namespace quorvane

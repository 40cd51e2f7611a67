// Text shown inside a fault message: between double quotes, with quotes, backslashes and control
// characters escaped, so that a name from outside cannot break the message or the log line.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// `a"b` reads "a\"b"; a newline reads \n, other control characters \u{1b}.
std::string in_quotes(std::string_view text);

}  // namespace quorvane

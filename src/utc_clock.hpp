// The UTC wall clock and its RFC 3339 text.
#pragma once

#include <chrono>
#include <string>

namespace quorvane {

// "YYYY-MM-DDThh:mm:ssZ": whole seconds (the fraction is dropped, not rounded), UTC.
std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point time);

// The current time in the form above.
std::string now_rfc3339_utc_seconds();

}  // namespace quorvane

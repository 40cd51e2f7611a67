#include "utc_clock.hpp"

#include <cstdio>

namespace quorvane {

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, not duration_cast: a time before 1970 must still drop its fraction downwards.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};

    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string now_rfc3339_utc_seconds() {
    return rfc3339_utc_seconds(std::chrono::system_clock::now());
}

}  // namespace quorvane

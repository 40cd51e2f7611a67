// Scrubbing of texts that come from outside the backend before they are shown: the home
// directory, device identifiers and precise coordinates are hidden, and the text is cut short.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

class Redactor {
  public:
    // Longest text redact() gives, in characters (Unicode scalar values).
    static constexpr std::size_t kMaxCharacters = 2000;

    // `home` is hidden only when present, non-empty and valid UTF-8.
    explicit Redactor(std::optional<std::string> home);

    // Home taken from HOME when that variable exists (even empty), else USERPROFILE, else none.
    static Redactor from_environment();

    const std::optional<std::string>& home() const { return home_; }

    // In order: NUL characters dropped (and invalid UTF-8 replaced by U+FFFD); the home directory
    // replaced by "<home>"; device identifiers by "<device-id>"; coordinates with four or more
    // decimals, with the boundary character before them, by "<coordinate>"; then the first 2000
    // characters kept. Never fails; safe to call from any number of threads.
    std::string redact(std::string_view text) const;

  private:
    std::optional<std::string> home_;
    std::string needle_;            // the home text searched for; empty when none
    std::vector<std::size_t> kmp_;  // failure table of needle_, for a linear search
};

}  // namespace quorvane

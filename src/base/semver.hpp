// Semantic versions (major.minor.patch, optional pre-release and build parts) and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty when there is none
    std::string build;        // empty when there is none

    // Strict form: three dot-separated decimal numbers without leading zeros, then optionally "-"
    // and dot-separated pre-release identifiers, then optionally "+" and build identifiers.
    static std::optional<SemVer> parse(std::string_view text);

    // "1.2.3", "1.2.3-beta", "1.2.3-beta+build".
    std::string to_string() const;

    // Precedence order, in which a pre-release sorts below its release (17.0.0-beta < 17.0.0);
    // build metadata only breaks ties so that the order agrees with ==.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

}  // namespace quorvane

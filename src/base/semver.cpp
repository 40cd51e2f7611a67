#include "base/semver.hpp"

#include <charconv>
#include <vector>

namespace quorvane {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// "0" or a number without leading zeros that fits in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    for (std::string_view part : split_dots(text)) {
        if (part.empty()) {
            return false;
        }
        for (char c : part) {
            if (!is_identifier_char(c)) {
                return false;
            }
        }
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') {
            return false;
        }
    }
    return true;
}

// Identifier lists in semantic-version order: numeric below alphanumeric, numbers by value,
// words in ASCII order, a shorter list below a longer one that it begins.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    auto left = split_dots(a);
    auto right = split_dots(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool left_numeric = all_digits(left[i]);
        bool right_numeric = all_digits(right[i]);
        if (left_numeric && right_numeric) {
            // Values may exceed 64 bits; without leading zeros the longer number is the larger.
            std::string_view l =
                left[i].substr(std::min(left[i].find_first_not_of('0'), left[i].size()));
            std::string_view r =
                right[i].substr(std::min(right[i].find_first_not_of('0'), right[i].size()));
            if (auto c = l.size() <=> r.size(); c != 0) {
                return c;
            }
            if (auto c = l.compare(r) <=> 0; c != 0) {
                return c;
            }
        } else if (left_numeric != right_numeric) {
            return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = left[i].compare(right[i]) <=> 0; c != 0) {
            return c;
        }
    }
    return left.size() <=> right.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer version;
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (!valid_identifiers(build, false)) {
            return std::nullopt;
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        if (!valid_identifiers(pre, true)) {
            return std::nullopt;
        }
        version.pre_release = std::string(pre);
        text = text.substr(0, dash);
    }
    auto parts = split_dots(text);
    if (parts.size() != 3) {
        return std::nullopt;
    }
    auto major = parse_number(parts[0]);
    auto minor = parse_number(parts[1]);
    auto patch = parse_number(parts[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string SemVer::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) {
        text += "-" + pre_release;
    }
    if (!build.empty()) {
        text += "+" + build;
    }
    return text;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) {
        return c;
    }
    if (auto c = a.minor <=> b.minor; c != 0) {
        return c;
    }
    if (auto c = a.patch <=> b.patch; c != 0) {
        return c;
    }
    if (a.pre_release.empty() != b.pre_release.empty()) {
        // A release sorts above its pre-releases.
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (!a.pre_release.empty()) {
        if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) {
            return c;
        }
    }
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (a.build.empty()) {
        return std::strong_ordering::equal;
    }
    if (auto c = compare_identifiers(a.build, b.build); c != 0) {
        return c;
    }
    // Identifiers can compare equal while differing in text ("01" and "1" in build metadata).
    return a.build.compare(b.build) <=> 0;
}

}  // namespace quorvane

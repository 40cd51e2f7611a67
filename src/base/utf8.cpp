#include "base/utf8.hpp"

#include <cstdint>

namespace quorvane::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at `text[at]`, or 0 when it is not one.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t left = text.size() - at;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t size = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    if (left < size || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < size; ++i) {
        if (!is_continuation(byte(at + i))) {
            return 0;
        }
    }
    return size;
}

// Copies `text` with each broken character replaced, dropping NUL characters when asked.
std::string sanitized(std::string_view text, bool drop_nul) {
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;  // start of the valid bytes not yet copied
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80 && (byte != 0 || !drop_nul)) {
            ++i;
            continue;
        }
        if (byte == 0) {
            out.append(text.data() + run, i - run);
            run = ++i;
            continue;
        }
        const Decoded next = decode(text, i);
        if (!next.valid) {
            out.append(text.data() + run, i - run);
            out += kReplacement;
            run = i + next.bytes;
        }
        i += next.bytes;
    }
    out.append(text.data() + run, text.size() - run);
    return out;
}

}  // namespace

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if (!is_continuation(static_cast<unsigned char>(c))) {
            ++count;
        }
    }
    return count;
}

std::string_view prefix(std::string_view text, std::size_t max_characters) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            if (count == max_characters) {
                return text.substr(0, i);
            }
            ++count;
        }
    }
    return text;
}

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t size = sequence_length(text, i);
        if (size == 0) {
            return false;
        }
        i += size;
    }
    return true;
}

Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t size = sequence_length(text, at);
    if (size == 0) {
        std::size_t end = at + 1;
        while (end < text.size() && is_continuation(byte(end))) {
            ++end;
        }
        return Decoded{U'\uFFFD', end - at, false};
    }
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t character = byte(at) & kLeadBits[size];
    for (std::size_t i = 1; i < size; ++i) {
        character = (character << 6) | (byte(at + i) & 0x3F);
    }
    return Decoded{character, size, true};
}

std::string sanitize(std::string_view text) {
    return sanitized(text, false);
}

std::string sanitize_dropping_nul(std::string_view text) {
    return sanitized(text, true);
}

}  // namespace quorvane::utf8

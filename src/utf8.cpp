#include "utf8.hpp"

#include <cstdint>

namespace quorvane::utf8 {

namespace {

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

std::string sanitize_dropping_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;  // start of the valid bytes not yet copied
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte != 0 && byte < 0x80) {
            ++i;
            continue;
        }
        const std::size_t size = byte == 0 ? 0 : sequence_length(text, i);
        if (size > 0) {
            i += size;
            continue;
        }
        out.append(text.data() + run, i - run);
        if (byte == 0) {
            ++i;
        } else {
            out += "\xEF\xBF\xBD";
            // Skip the lead byte and the continuation bytes that belong to the broken sequence.
            ++i;
            while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
        }
        run = i;
    }
    out.append(text.data() + run, text.size() - run);
    return out;
}

}  // namespace quorvane::utf8

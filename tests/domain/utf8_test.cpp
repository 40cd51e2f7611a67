// UTF-8 text: counting, cutting, and the one rule by which bytes that are not UTF-8 become text
// (the domain's texts, the output of child processes and the asset paths all follow it).
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, CountsAndCutsByCharacter) {
    EXPECT_EQ(utf8::length("a\u00e9\u20ac\U0001F30D"), 4u);
    EXPECT_EQ(utf8::prefix("a\u00e9\u20ac\U0001F30D", 3), "a\u00e9\u20ac");
    EXPECT_EQ(utf8::prefix("abc", 0), "");
    EXPECT_TRUE(utf8::is_valid("a\u00e9\U0001F30D"));
    EXPECT_FALSE(utf8::is_valid("\xC3"));
    EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(utf8::is_valid("\xC0\xAF"));      // overlong
}

struct SanitizeCase {
    std::string bytes;
    std::string text;
};

// A byte that cannot begin a character, with the continuation bytes after it, is one broken
// character: one U+FFFD however long the broken part is.
TEST(Utf8, EachBrokenCharacterBecomesOneReplacement) {
    const std::vector<SanitizeCase> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x8D", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x8D"},
        {"\xA9rest", kReplacement + "rest"},                // cut at its start
        {"end\xE2\x82", "end" + kReplacement},              // cut at its end
        {"\xE0\x80\x80", kReplacement},                     // overlong, three bytes
        {"\xC0\x80", kReplacement},                         // overlong, two bytes
        {"\xED\xA0\x80", kReplacement},                     // a surrogate
        {"\xF4\x90\x80\x80", kReplacement},                 // above U+10FFFF
        {"\xFFok", kReplacement + "ok"},                    // never a UTF-8 byte
        {"a\x80\x80\x80z", "a" + kReplacement + "z"},       // a run of continuation bytes
        {"\xE2\x82\xC3\xA9", kReplacement + "\xC3\xA9"},    // broken, then a whole character
        {"\xC3\xC3\xA9", kReplacement + "\xC3\xA9"},        // a lead byte without its rest
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
    };
    for (const SanitizeCase& c : cases) {
        EXPECT_EQ(utf8::sanitize(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(utf8::sanitize_dropping_nul(std::string("a\0b\xFF"
                                                      "c",
                                                      5)),
              "ab\uFFFDc");
}

TEST(Utf8, DecodesOneCharacterOrOneBrokenPart) {
    const std::string text = "\xC3\xA9\xE0\x80\x80\xF0\x9F\x8C\x8D";
    const utf8::Decoded first = utf8::decode(text, 0);
    EXPECT_EQ(first.character, U'\u00E9');
    EXPECT_EQ(first.bytes, 2u);
    EXPECT_TRUE(first.valid);
    const utf8::Decoded broken = utf8::decode(text, 2);
    EXPECT_EQ(broken.character, U'\uFFFD');
    EXPECT_EQ(broken.bytes, 3u);
    EXPECT_FALSE(broken.valid);
    const utf8::Decoded last = utf8::decode(text, 5);
    EXPECT_EQ(last.character, U'\U0001F30D');
    EXPECT_EQ(last.bytes, 4u);
}

}  // namespace
}  // namespace quorvane

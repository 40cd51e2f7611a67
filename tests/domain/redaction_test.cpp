#include "redaction.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/utf8.hpp"

namespace quorvane {
namespace {

const std::string kUdid = "00008030-001A2D3E0E38802E";

std::string repeat(const std::string& text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void expect_redacted(const Redactor& redactor, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(redactor.redact(c.input), c.expected) << c.name;
    }
}

TEST(Redact, Coordinates) {
    const Redactor redactor(std::nullopt);
    expect_redacted(
        redactor,
        {
            {"equals consumed", "lat=59.32931", "lat<coordinate>"},
            {"blank consumed", "59.329310, 18.068581", "<coordinate>,<coordinate>"},
            {"brackets", "[59.3293,18.0686]", "<coordinate><coordinate>]"},
            {"three decimals", "59.329", "59.329"},
            {"no boundary", "x59.32931", "x59.32931"},
            {"start of text", "59.3293", "<coordinate>"},
            {"negative at start", "-59.3293", "<coordinate>"},
            {"negative after blank", "at -59.3293 now", "at<coordinate> now"},
            {"colon", "lat:59.3293", "lat<coordinate>"},
            {"tab", "a\t59.3293", "a<coordinate>"},
            {"line feed", "a\n59.3293", "a<coordinate>"},
            {"carriage return", "a\r59.3293", "a<coordinate>"},
            {"no-break space", "a\u00a059.3293", "a<coordinate>"},
            {"ideographic space", "a\u300059.3293", "a<coordinate>"},
            {"slash is no boundary", "/59.3293", "/59.3293"},
            {"parenthesis is no boundary", "(59.3293)", "(59.3293)"},
            {"semicolon is no boundary", ";59.3293", ";59.3293"},
            {"hyphen is no boundary", "a-59.3293", "a-59.3293"},
            {"four integer digits", " 1234.5678", " 1234.5678"},
            {"one integer digit", " 1.5678", "<coordinate>"},
            {"many decimals, all consumed", " 1.123456789012", "<coordinate>"},
            {"digits after a cut number stay", "=12.3456x", "<coordinate>x"},
            {"no integer digits", " .12345", " .12345"},
            {"Arabic-Indic digits", " \u0665\u0669.\u0663\u0662\u0669\u0663", "<coordinate>"},
            {"comma in a list", "1.0,59.3293", "1.0<coordinate>"},
        });
}

TEST(Redact, DeviceIdentifiers) {
    const Redactor redactor(std::nullopt);
    expect_redacted(
        redactor,
        {
            {"udid with hyphen", "udid " + kUdid, "udid <device-id>"},
            {"lower case", "udid 00008030-001a2d3e0e38802e.", "udid <device-id>."},
            {"run of 40", repeat("a", 40), "<device-id>"},
            {"run of 41", repeat("a", 41), repeat("a", 41)},
            {"run of 24", "(" + repeat("F", 24) + ")", "(<device-id>)"},
            {"run of 23", repeat("F", 23), repeat("F", 23)},
            {"8-16", "12345678-" + repeat("0", 16), "<device-id>"},
            {"8-15", "12345678-" + repeat("0", 15), "12345678-" + repeat("0", 15)},
            {"8-32", "12345678-" + repeat("0", 32), "<device-id>"},
            {"8-33: the tail alone is a run", "12345678-" + repeat("0", 33),
             "12345678-<device-id>"},
            {"7-16", "1234567-" + repeat("0", 16), "1234567-" + repeat("0", 16)},
            {"followed by underscore", kUdid + "_x", kUdid + "_x"},
            {"preceded by underscore", "x_" + kUdid, "x_" + kUdid},
            {"followed by a letter", repeat("a", 24) + "g", repeat("a", 24) + "g"},
            {"followed by an accented letter", repeat("a", 24) + "\u00e9",
             repeat("a", 24) + "\u00e9"},
            {"preceded by an accented letter", "\u00e9" + repeat("a", 24),
             "\u00e9" + repeat("a", 24)},
            {"preceded by a non-Latin digit", "\u0665" + repeat("a", 24),
             "\u0665" + repeat("a", 24)},
            {"two sharing one boundary", kUdid + " " + kUdid, "<device-id> <device-id>"},
            {"after a path", "/dev/" + kUdid + "/x", "/dev/<device-id>/x"},
            {"not hexadecimal", "udid 00008030-001A2D3E0E38802G", "udid 00008030-001A2D3E0E38802G"},
        });
}

TEST(Redact, HomeDirectory) {
    const Redactor redactor(std::string("/Users/tester"));
    expect_redacted(redactor,
                    {
                        {"path below home", "/Users/tester/Library/x", "<home>/Library/x"},
                        {"prefix of another path", "/Users/tester2", "<home>2"},
                        {"twice", "/Users/tester:/Users/tester", "<home>:<home>"},
                        {"almost", "/Users/teste/x", "/Users/teste/x"},
                        {"NUL inside home", std::string("/Users/te\0ster/x", 16), "<home>/x"},
                        {"NUL inside an identifier",
                         std::string("id 00008030-001A2D3E\0"
                                     "0E38802E",
                                     29),
                         "id <device-id>"},
                    });
}

TEST(Redact, HomeWithRepeatingPrefix) {
    // A needle whose prefix repeats, to exercise the partial-match fallback.
    const Redactor redactor(std::string("aab"));
    EXPECT_EQ(redactor.redact("aaab aab aaaab"), "a<home> <home> aa<home>");
}

TEST(Redact, HomeNotUsableIsIgnored) {
    for (std::optional<std::string> home :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("/home/\xFFuser")}) {
        const Redactor redactor(home);
        EXPECT_EQ(redactor.redact("/home/\xFFuser/x and /x"), "/home/\uFFFDuser/x and /x");
    }
}

TEST(Redact, OrderOfSteps) {
    // The home goes first, so a coordinate-like home is hidden as the home.
    const Redactor redactor(std::string("/data 12.34567"));
    EXPECT_EQ(redactor.redact("/data 12.34567/f 1.23456"), "<home>/f<coordinate>");
}

TEST(Redact, CutTo2000Characters) {
    const Redactor redactor(std::nullopt);
    const std::string two_byte = repeat("\u00e9", 2500);
    const std::string cut = redactor.redact(two_byte);
    EXPECT_EQ(utf8::length(cut), 2000u);
    EXPECT_EQ(cut.size(), 4000u);

    const std::string four_byte = redactor.redact("a" + repeat("\U0001F30D", 2500));
    EXPECT_EQ(utf8::length(four_byte), 2000u);
    EXPECT_EQ(four_byte.size(), 1 + 1999u * 4);
    EXPECT_TRUE(utf8::is_valid(four_byte));

    EXPECT_EQ(redactor.redact(std::string(2000, 'x')), std::string(2000, 'x'));
    // Replacements happen before the cut, so a long identifier shortens the text first.
    const std::string text = repeat("a", 40) + " " + std::string(2000, 'x');
    EXPECT_EQ(redactor.redact(text), "<device-id> " + std::string(1988, 'x'));
}

TEST(Redact, InvalidUtf8BecomesReplacementCharacter) {
    const Redactor redactor(std::nullopt);
    EXPECT_EQ(redactor.redact("a\xFF"
                              "b \xE2\x82"),
              "a\uFFFDb \uFFFD");
}

class EnvironmentGuard {
  public:
    EnvironmentGuard() {
        save("HOME", home_);
        save("USERPROFILE", profile_);
    }
    ~EnvironmentGuard() {
        restore("HOME", home_);
        restore("USERPROFILE", profile_);
    }

  private:
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* value = std::getenv(name)) {
            slot = value;
        }
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            setenv(name, slot->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::optional<std::string> home_;
    std::optional<std::string> profile_;
};

TEST(RedactorFromEnvironment, HomeThenUserProfile) {
    EnvironmentGuard guard;
    setenv("HOME", "/Users/tester", 1);
    setenv("USERPROFILE", "C:\\Users\\other", 1);
    EXPECT_EQ(Redactor::from_environment().home(), "/Users/tester");

    // HOME set but empty: nothing is hidden for the home and USERPROFILE is not consulted.
    setenv("HOME", "", 1);
    const Redactor empty_home = Redactor::from_environment();
    EXPECT_EQ(empty_home.home(), "");
    EXPECT_EQ(empty_home.redact("C:\\Users\\other\\x"), "C:\\Users\\other\\x");

    unsetenv("HOME");
    const Redactor profile = Redactor::from_environment();
    EXPECT_EQ(profile.home(), "C:\\Users\\other");
    EXPECT_EQ(profile.redact("C:\\Users\\other\\x"), "<home>\\x");

    unsetenv("USERPROFILE");
    EXPECT_FALSE(Redactor::from_environment().home().has_value());
}

}  // namespace
}  // namespace quorvane

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/semver.hpp"
#include "domain.hpp"
#include "utc_clock.hpp"
#include "uuid.hpp"

namespace quorvane {
namespace {

const std::string kBullet = "\u2022";

std::string bullets(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += kBullet;
    }
    return out;
}

TEST(RawUdid, AcceptsLettersDigitsAndHyphensUpTo128Bytes) {
    const std::string accepted[] = {
        "a",
        "00008030-001A2D3E0E38802E",
        "abcdefABCDEF-0123456789",
        std::string(128, 'f'),
        std::string(64, '-') + std::string(64, 'Z'),
    };
    for (const std::string& text : accepted) {
        auto udid = RawUdid::create(text);
        ASSERT_TRUE(udid.ok()) << text;
        EXPECT_EQ(udid->str(), text);
    }
}

TEST(RawUdid, RejectsOtherTextsWithTheInvalidIdentifierError) {
    const std::string rejected[] = {
        "",        std::string(129, 'a'),    "abc_def", "caf\u00e9", "abc def",
        "abc.def", std::string("ab\0cd", 5),
    };
    for (const std::string& text : rejected) {
        auto udid = RawUdid::create(text);
        ASSERT_FALSE(udid.ok()) << text;
        EXPECT_EQ(udid.error().code, BridgeErrorCode::InvalidResponse);
        EXPECT_EQ(udid.error().message, "The device service returned an invalid identifier.");
        EXPECT_FALSE(udid.error().details.has_value());
    }
}

TEST(RawUdid, Masked) {
    struct Case {
        std::string udid;
        std::string masked;
    };
    const Case cases[] = {
        {"00008030-001A2D3E0E38802E", "000080" + bullets(6) + "802E"},
        {"ABCDEFGHI", "ABCDEF" + bullets(6) + "FGHI"},
        {"ABCDEFGHIJ", "ABCDEF" + bullets(6) + "GHIJ"},
        {"ABCDEFGH", bullets(8)},
        {"A", bullets(8)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RawUdid::create(c.udid)->masked(), c.masked) << c.udid;
    }
}

TEST(OpaqueDeviceId, FreshDeviceIdEachCall) {
    const std::string first = opaque_device_id();
    const std::string second = opaque_device_id();
    EXPECT_NE(first, second);
    for (const std::string& id : {first, second}) {
        ASSERT_EQ(id.size(), 43u);
        EXPECT_EQ(id.substr(0, 7), "device-");
    }
}

TEST(Uuid, VersionFourLowerCaseHyphenated) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = new_uuid_v4();
        ASSERT_EQ(uuid.size(), 36u);
        for (std::size_t j = 0; j < uuid.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                EXPECT_EQ(uuid[j], '-') << uuid;
            } else {
                EXPECT_TRUE((uuid[j] >= '0' && uuid[j] <= '9') ||
                            (uuid[j] >= 'a' && uuid[j] <= 'f'))
                    << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(TunnelStrategy, FromSeventeenInSemanticVersionOrder) {
    struct Case {
        const char* version;
        TunnelStrategy expected;
    };
    const Case cases[] = {
        {"0.0.0", TunnelStrategy::NotRequired},    {"16.7.2", TunnelStrategy::NotRequired},
        {"16.99.99", TunnelStrategy::NotRequired}, {"17.0.0-beta", TunnelStrategy::NotRequired},
        {"17.0.0", TunnelStrategy::Required},      {"17.0.0+build5", TunnelStrategy::Required},
        {"17.4.1", TunnelStrategy::Required},      {"18.0.0", TunnelStrategy::Required},
    };
    for (const Case& c : cases) {
        auto version = SemVer::parse(c.version);
        ASSERT_TRUE(version) << c.version;
        EXPECT_EQ(tunnel_strategy(*version), c.expected) << c.version;
    }
}

TEST(SemVer, ParsesTheStrictForm) {
    auto version = SemVer::parse("17.2.1-beta.2+22C5");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 17u);
    EXPECT_EQ(version->minor, 2u);
    EXPECT_EQ(version->patch, 1u);
    EXPECT_EQ(version->pre_release, "beta.2");
    EXPECT_EQ(version->build, "22C5");
    EXPECT_EQ(version->to_string(), "17.2.1-beta.2+22C5");

    const char* rejected[] = {"",
                              "17",
                              "17.0",
                              "17.1.2.3",
                              "17.01.0",
                              "v17.0.0",
                              "17.0.0-",
                              "17.0.0-01",
                              "17.0.0+",
                              "17.0.0-a..b",
                              "17.0.0 ",
                              "-1.0.0",
                              "18446744073709551616.0.0",
                              "17.0-beta.0"};
    for (const char* text : rejected) {
        EXPECT_FALSE(SemVer::parse(text)) << text;
    }
}

TEST(SemVer, PrecedenceOrder) {
    // Each is below the next.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0",         "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(*SemVer::parse(ordered[i]), *SemVer::parse(ordered[i + 1]))
            << ordered[i] << " < " << ordered[i + 1];
    }
    EXPECT_EQ(*SemVer::parse("1.2.3"), *SemVer::parse("1.2.3"));
    EXPECT_NE(*SemVer::parse("1.2.3+a"), *SemVer::parse("1.2.3"));
}

TEST(UtcClock, WholeSecondsWithZ) {
    using namespace std::chrono;
    const sys_days day = year{2024} / February / 29;
    EXPECT_EQ(rfc3339_utc_seconds(day + 12h + 999ms), "2024-02-29T12:00:00Z");
    EXPECT_EQ(rfc3339_utc_seconds(day + 23h + 59min + 59s), "2024-02-29T23:59:59Z");
    EXPECT_EQ(rfc3339_utc_seconds(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339_utc_seconds(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59Z");
    EXPECT_EQ(now_rfc3339_utc_seconds().size(), 20u);
}

}  // namespace
}  // namespace quorvane

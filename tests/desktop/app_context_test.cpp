#include "desktop/app_context.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "desktop/generated/app_config_text.hpp"
#include "desktop/generated/fixture_assets.hpp"

namespace quorvane::desktop {
namespace {

class AppContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = build_context(generated::fixture_assets());
        ASSERT_TRUE(built.ok()) << built.error().message;
        ctx = std::move(built.value());
    }
    AppContext ctx;
};

TEST_F(AppContextTest, IdentityAndPackage) {
    EXPECT_EQ(ctx.product_name, "Quorvane");
    EXPECT_EQ(ctx.version, "0.4.0");
    EXPECT_EQ(ctx.identifier, "app.quorvane.desktop");
    EXPECT_EQ(ctx.package.name, "Quorvane");
    EXPECT_EQ(ctx.package.description, "Local-first iPhone developer location simulator");
    EXPECT_EQ(ctx.package.short_name, "quorvane");
    EXPECT_EQ(ctx.package.semver.major, 0u);
    EXPECT_EQ(ctx.package.semver.minor, 4u);
    EXPECT_EQ(ctx.package.semver.patch, 0u);
}

// A pre-release or a build with metadata starts like a release: the start-up path reads the version
// as the update checks compare it.
TEST(AppContextVersion, AnySemanticVersionStarts) {
    // The compiled-in configuration with its version replaced.
    const std::string config(generated::kAppConfigJson);
    const std::string key = "\"version\": \"";
    const auto at = config.find(key);
    ASSERT_NE(at, std::string::npos);
    const auto from = at + key.size();
    const auto to = config.find('"', from);
    struct Case {
        const char* version;
        std::optional<SemVer> expected;  // none: refused
    };
    for (const auto& c : std::vector<Case>{
             {"0.5.0-rc.1", SemVer{0, 5, 0, "rc.1", ""}},
             {"1.0.0+build.7", SemVer{1, 0, 0, "", "build.7"}},
             {"2.1.3-beta.2+exp.sha.5114f85", SemVer{2, 1, 3, "beta.2", "exp.sha.5114f85"}},
             {"1.0", std::nullopt},
             {"1.0.0-", std::nullopt},
             {"01.0.0", std::nullopt},
         }) {
        SCOPED_TRACE(c.version);
        std::string text = config;
        text.replace(from, to - from, c.version);
        auto built = build_context(generated::fixture_assets(), text);
        if (!c.expected) {
            ASSERT_FALSE(built.ok());
            EXPECT_EQ(built.error().message,
                      std::string("the version ") + c.version + " is not a semantic version");
            continue;
        }
        ASSERT_TRUE(built.ok()) << built.error().message;
        EXPECT_EQ(built->version, c.version);
        EXPECT_EQ(built->package.version, c.version);
        EXPECT_EQ(built->package.semver, *c.expected);
    }
}

// The configuration is read by the same bounded reader as everything else.
TEST(AppContextConfig, AConfigurationNestedTooDeepDoesNotRead) {
    std::string text(generated::kAppConfigJson);
    const auto open = text.find('{');
    ASSERT_NE(open, std::string::npos);
    text.insert(open + 1,
                "\"deep\":" + std::string(500'000, '[') + std::string(500'000, ']') + ",");
    auto built = build_context(generated::fixture_assets(), text);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message,
              "the compiled-in configuration does not read: the value is nested more than 256 "
              "levels deep");
}

TEST_F(AppContextTest, TheOneWindow) {
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowConfig* main = ctx.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->title, "Quorvane");
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 1440);
    EXPECT_EQ(main->height, 900);
    EXPECT_EQ(main->min_width, 680);
    EXPECT_EQ(main->min_height, 560);
    EXPECT_TRUE(main->center && main->resizable && main->closable && main->visible);
    EXPECT_TRUE(main->drag_drop_enabled);
    EXPECT_FALSE(main->zoom_hotkeys_enabled);
}

TEST_F(AppContextTest, PolicyDirectivesInOrderWithoutScriptSrc) {
    std::vector<std::string> names;
    for (const auto& d : ctx.policy.directives())
        names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "img-src", "style-src",
                                               "font-src", "worker-src"}));
    EXPECT_EQ(ctx.policy.find("default-src")->sources, std::vector<std::string>{"'self'"});
    EXPECT_EQ(ctx.policy.find("style-src")->sources,
              (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(ctx.policy.find("worker-src")->sources,
              (std::vector<std::string>{"'self'", "blob:"}));
    const auto& connect = ctx.policy.find("connect-src")->sources;
    ASSERT_EQ(connect.size(), 6u);
    EXPECT_EQ(connect[0], "'self'");
    for (std::size_t i = 1; i < connect.size(); ++i) {
        // Origins only: a scheme and a host, never a path.
        EXPECT_TRUE(connect[i].starts_with("https://") ||
                    connect[i].starts_with("http://127.0.0.1") ||
                    connect[i].starts_with("http://localhost"))
            << connect[i];
        EXPECT_EQ(connect[i].find('/', connect[i].find("//") + 2), std::string::npos) << connect[i];
    }
}

TEST_F(AppContextTest, CapabilityGrantsTheFrameworkCommandsThePageUses) {
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {"framework:event|listen", "main", true, true},
             {"framework:event|unlisten", "main", true, true},
             {"framework:event|emit", "main", true, true},
             {"framework:window|destroy", "main", true, true},
             {"framework:window|inner_size", "main", true, true},
             {"framework:window|set_size", "main", true, false},
             {"framework:window|set_title", "main", true, false},
             {"framework:event|listen", "other", true, false},
             {"framework:event|listen", "main", false, false},
         }) {
        SCOPED_TRACE(c.command);
        auto refusal = ctx.capability.check(c.command, c.window, c.local);
        EXPECT_EQ(!refusal.has_value(), c.allowed);
        if (refusal) {
            EXPECT_NE(refusal->find(c.command), std::string::npos);
        }
    }
    // A name from the page is quoted by its beginning only.
    const std::string huge = "framework:" + std::string(1 << 20, 'x');
    EXPECT_EQ(*ctx.capability.check(huge, "main", true),
              "Command " + huge.substr(0, 64) +
                  "\u2026 is not allowed for window main by the capability " +
                  ctx.capability.identifier);
}

TEST_F(AppContextTest, UpdaterSettings) {
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/releases/updater/v2/latest.json"));
    EXPECT_EQ(ctx.updater.windows_install_mode, "passive");
    gsize length = 0;
    guchar* decoded = g_base64_decode(ctx.updater.pubkey.c_str(), &length);
    std::string key(reinterpret_cast<char*>(decoded), length);
    g_free(decoded);
    EXPECT_TRUE(key.starts_with("untrusted comment: ")) << key;
    EXPECT_EQ(std::count(key.begin(), key.end(), '\n'), 2);
}

TEST_F(AppContextTest, BundleAndIcon) {
    EXPECT_EQ(
        ctx.bundle.external_binaries,
        (std::vector<std::string>{"binaries/quorvane-mobile-bridge", "binaries/quorvane-reset"}));
    EXPECT_EQ(ctx.bundle.icons.size(), 5u);
    EXPECT_EQ(ctx.icon.width, 32);
    EXPECT_EQ(ctx.icon.height, 32);
    ASSERT_EQ(ctx.icon.rgba.size(), 4096u);
    // The corner lies outside the rounded square; the centre is the white diamond.
    EXPECT_EQ(ctx.icon.rgba[3], 0);
    std::size_t centre = (13 * 32 + 16) * 4;
    EXPECT_EQ(ctx.icon.rgba[centre + 3], 255);
    EXPECT_GT(ctx.icon.rgba[centre], 200);
    EXPECT_EQ(ctx.assets->files.size(), generated::fixture_assets().files.size());
}

// The service origins and the update feed: the build's values fill the configuration; a test
// build's environment may replace them, and only with values of the same form.
TEST(BuildSettings, FillTheConfigurationFromTheBuildOrTheLookup) {
    const std::vector<BuildSetting> built = {
        {"QUORVANE_GEOCODING_ORIGIN", "https://geo.example"},
        {"QUORVANE_TILE_ORIGIN", "https://tiles.example"},
    };
    const std::string text =
        R"({"connect-src": ["@QUORVANE_GEOCODING_ORIGIN@", "@QUORVANE_TILE_ORIGIN@"],)"
        R"( "img-src": ["@QUORVANE_TILE_ORIGIN@"]})";
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string text;
        std::vector<BuildSetting> from_lookup;
    };
    for (const auto& c : std::vector<Case>{
             {"nothing set", {},
              R"({"connect-src": ["https://geo.example", "https://tiles.example"],)"
              R"( "img-src": ["https://tiles.example"]})",
              {}},
             {"one set, every place follows",
              {{"QUORVANE_TILE_ORIGIN", "http://127.0.0.1:48514"}},
              R"({"connect-src": ["https://geo.example", "http://127.0.0.1:48514"],)"
              R"( "img-src": ["http://127.0.0.1:48514"]})",
              {{"QUORVANE_TILE_ORIGIN", "http://127.0.0.1:48514"}}},
             {"empty means unset", {{"QUORVANE_GEOCODING_ORIGIN", ""}},
              R"({"connect-src": ["https://geo.example", "https://tiles.example"],)"
              R"( "img-src": ["https://tiles.example"]})",
              {}},
             {"https with a port and localhost",
              {{"QUORVANE_GEOCODING_ORIGIN", "https://geo.test:8443"},
               {"QUORVANE_TILE_ORIGIN", "http://localhost"}},
              R"({"connect-src": ["https://geo.test:8443", "http://localhost"],)"
              R"( "img-src": ["http://localhost"]})",
              {{"QUORVANE_GEOCODING_ORIGIN", "https://geo.test:8443"},
               {"QUORVANE_TILE_ORIGIN", "http://localhost"}}},
         }) {
        SCOPED_TRACE(c.name);
        auto filled = fill_build_settings(text, built, [&](const std::string& setting) {
            auto it = c.environment.find(setting);
            return it == c.environment.end() ? nullptr : it->second.c_str();
        });
        ASSERT_TRUE(filled.ok()) << filled.error().message;
        EXPECT_EQ(filled->text, c.text);
        EXPECT_EQ(filled->from_lookup, c.from_lookup);
    }

    auto without_lookup = fill_build_settings(text, built, nullptr);
    ASSERT_TRUE(without_lookup.ok());
    EXPECT_EQ(without_lookup->text.find('@'), std::string::npos);
}

TEST(BuildSettings, RefuseAValueOfTheWrongForm) {
    const std::string origin = ": expected https://host[:port] (http only for loopback)";
    const std::string endpoint =
        ": expected an https address ending in /releases/updater/v2/latest.json";
    const std::string key = ": expected base64";
    struct Case {
        const char* setting;
        const char* value;
        std::string expected;  // empty when the value is taken
    };
    for (const auto& c : std::vector<Case>{
             {"QUORVANE_ROUTING_ORIGIN", "http://127.0.0.1:48512", ""},
             {"QUORVANE_ROUTING_ORIGIN", "http://route.example", origin},
             {"QUORVANE_ROUTING_ORIGIN", "https://route.example/path", origin},
             {"QUORVANE_ROUTING_ORIGIN", "https://route.example/", origin},
             {"QUORVANE_ROUTING_ORIGIN", "javascript:alert(1)", origin},
             {"QUORVANE_ROUTING_ORIGIN", "https://a b", origin},
             {"QUORVANE_ROUTING_ORIGIN", "http://127.0.0.1.evil.example", origin},
             {"QUORVANE_ROUTING_ORIGIN", "https://x\", \"y", origin},
             {"QUORVANE_UPDATE_ENDPOINT", "http://127.0.0.1:48517/releases/updater/v2/latest.json", ""},
             {"QUORVANE_UPDATE_ENDPOINT", "http://feed.example/releases/updater/v2/latest.json", endpoint},
             {"QUORVANE_UPDATE_ENDPOINT", "https://feed.example/latest.json", endpoint},
             {"QUORVANE_UPDATE_PUBKEY", "dW50cnVzdGVkIGNvbW1lbnQ=", ""},
             {"QUORVANE_UPDATE_PUBKEY", "not base64!", key},
             {"QUORVANE_UPDATE_PUBKEY", "abc\"def", key},
         }) {
        SCOPED_TRACE(std::string(c.setting) + "=" + c.value);
        const std::vector<BuildSetting> built = {{c.setting, "built"}};
        auto filled = fill_build_settings(std::string("[\"@") + c.setting + "@\"]", built,
                                          [&](const std::string&) { return c.value; });
        if (c.expected.empty()) {
            ASSERT_TRUE(filled.ok()) << filled.error().message;
            EXPECT_EQ(filled->text, std::string("[\"") + c.value + "\"]");
        } else {
            ASSERT_FALSE(filled.ok());
            EXPECT_EQ(filled.error().message, std::string(c.setting) + "=" + c.value + c.expected);
        }
    }
}

TEST(BuildSettings, RenderingIsAcceleratedOrSoftwareOrLeftToTheDisplay) {
    struct Case {
        const char* value;
        std::optional<Rendering> rendering;
        bool refused;
    };
    for (const auto& c : std::vector<Case>{
             {nullptr, std::nullopt, false},
             {"", std::nullopt, false},
             {"accelerated", Rendering::Accelerated, false},
             {"software", Rendering::Software, false},
             {"Software", std::nullopt, true},
             {"gpu", std::nullopt, true},
             {"software ", std::nullopt, true},
         }) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        auto rendering = rendering_setting(c.value);
        if (c.refused) {
            ASSERT_FALSE(rendering.ok());
            EXPECT_EQ(rendering.error().message, std::string("QUORVANE_RENDERING=") + c.value +
                                                     ": must be accelerated or software");
        } else {
            ASSERT_TRUE(rendering.ok()) << rendering.error().message;
            EXPECT_EQ(rendering.value(), c.rendering);
        }
    }
}

}  // namespace
}  // namespace quorvane::desktop

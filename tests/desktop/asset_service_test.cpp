#include "desktop/asset_service.hpp"

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "desktop/generated/fixture_assets.hpp"

namespace quorvane::desktop {
namespace {

ContentPolicy configured_policy() {
    return ContentPolicy({
        {"default-src", {"'self'"}},
        {"connect-src", {"'self'", "https://geo.example"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"font-src", {"'self'", "data:"}},
    });
}

std::string text_of(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string sha256_source(const std::vector<unsigned char>& bytes) {
    gchar* hex = nullptr;
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, bytes.data(), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    hex = g_base64_encode(digest, length);
    std::string out = std::string("'sha256-") + hex + "'";
    g_free(hex);
    return out;
}

// The sources of one directive in a policy header; {"<absent>"} when it is not there.
std::vector<std::string> directive(const std::string& header, const std::string& name) {
    std::string rest = header + "; ";
    for (std::size_t end; (end = rest.find("; ")) != std::string::npos; rest.erase(0, end + 2)) {
        std::istringstream words(rest.substr(0, end));
        std::string word;
        words >> word;
        if (word != name)
            continue;
        std::vector<std::string> sources;
        while (words >> word)
            sources.push_back(word);
        return sources;
    }
    return {"<absent>"};
}

class AssetServiceTest : public ::testing::Test {
  protected:
    const AssetTable& table = generated::fixture_assets();
    AssetService service{table, configured_policy()};
};

TEST_F(AssetServiceTest, UnknownAndEmptyPathsYieldTheEntryDocumentWithThePolicy) {
    for (const char* path : {"/", "", "/assets/unknown.js", "/deep/unknown/path/here",
                             "/map/settings/", "/index.html"}) {
        SCOPED_TRACE(path);
        auto response = service.serve(path);
        ASSERT_TRUE(response.ok()) << response.error().message;
        EXPECT_EQ(response->path, "/index.html");
        EXPECT_EQ(response->mime_type, "text/html");
        EXPECT_NE(text_of(response->body).find("<title>Fixture</title>"), std::string::npos);
        ASSERT_TRUE(response->content_security_policy.has_value());
    }
}

TEST_F(AssetServiceTest, ResolvesFilesAndTheHtmlFallbacksInOrder) {
    struct Case {
        const char* request;
        const char* resolved;
        const char* mime;
    };
    for (const auto& c : std::vector<Case>{
             {"/assets/app-4f2a.js", "/assets/app-4f2a.js", "text/javascript"},
             {"/assets/app%2D4f2a.js", "/assets/app-4f2a.js", "text/javascript"},
             {"/assets/style-9c1d.css", "/assets/style-9c1d.css", "text/css"},
             {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
             {"/assets/inter-latin.woff2", "/assets/inter-latin.woff2", "font/woff2"},
             {"/about", "/about.html", "text/html"},
             {"/docs", "/docs/index.html", "text/html"},
             {"/docs/", "/docs/index.html", "text/html"},
             {"about", "/about.html", "text/html"},
         }) {
        SCOPED_TRACE(c.request);
        auto response = service.serve(c.request);
        ASSERT_TRUE(response.ok()) << response.error().message;
        EXPECT_EQ(response->path, c.resolved);
        EXPECT_EQ(response->mime_type, c.mime);
        EXPECT_EQ(response->content_security_policy.has_value(),
                  std::string(c.resolved).ends_with(".html"));
    }
}

TEST_F(AssetServiceTest, IndexPolicyAddsSelfAndTheScriptHashAndKeepsTheRest) {
    auto index = service.serve("/");
    auto script = service.serve("/assets/app-4f2a.js");
    ASSERT_TRUE(index.ok() && script.ok());
    const std::string& header = *index->content_security_policy;

    auto script_src = directive(header, "script-src");
    ASSERT_EQ(script_src.size(), 2u) << header;
    EXPECT_EQ(script_src[0], "'self'");
    EXPECT_EQ(script_src[1], sha256_source(script->body));
    EXPECT_EQ(script_src[1], std::string(table.script_hash));
    EXPECT_EQ(script_src[1].size(), 53u);

    const ContentPolicy policy = configured_policy();
    for (const auto& configured : policy.directives()) {
        EXPECT_EQ(directive(header, configured.name), configured.sources) << configured.name;
    }
}

TEST_F(AssetServiceTest, StyleSheetAndScriptCarryNoPolicy) {
    for (const char* path : {"/assets/style-9c1d.css", "/assets/app-4f2a.js", "/favicon.svg"}) {
        auto response = service.serve(path);
        ASSERT_TRUE(response.ok());
        EXPECT_FALSE(response->content_security_policy.has_value()) << path;
    }
}

TEST_F(AssetServiceTest, EveryRequestDecompressesAfreshToIdenticalBytes) {
    auto first = service.serve("/assets/app-4f2a.js");
    auto second = service.serve("/assets/app-4f2a.js");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->body, second->body);
    EXPECT_NE(first->body.data(), second->body.data());
    EXPECT_EQ(text_of(first->body),
              "document.getElementById(\"root\").textContent = \"fixture page\";\n");
}

// A table built in the test, for pages the fixture does not have.
struct OwnTable {
    std::vector<std::string> paths;
    std::vector<std::vector<unsigned char>> packed;
    std::vector<std::size_t> sizes;
    std::vector<EmbeddedFile> files;
    AssetTable table;

    OwnTable(std::vector<std::pair<std::string, std::string>> entries, std::string_view hash) {
        for (auto& [path, text] : entries) {
            std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
            std::size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
            out.resize(size);
            paths.push_back(path);
            packed.push_back(std::move(out));
            sizes.push_back(text.size());
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            files.push_back({paths[i], packed[i].data(), packed[i].size(), sizes[i]});
        }
        table = AssetTable{files, hash};
    }
};

TEST(AssetServiceNonces, EachPlaceholderGetsAFreshNonceInItsDirective) {
    OwnTable own({{"/index.html",
                   "<script nonce=\"__QUORVANE_SCRIPT_NONCE__\"></script>"
                   "<style nonce=\"__QUORVANE_STYLE_NONCE__\"></style>"}},
                 "'sha256-x'");
    AssetService service(
        own.table, ContentPolicy(std::vector<PolicyDirective>{{"style-src", {"'unsafe-inline'"}}}));
    auto first = service.serve("/");
    auto second = service.serve("/");
    ASSERT_TRUE(first.ok() && second.ok());
    std::string page = text_of(first->body);
    EXPECT_EQ(page.find("__QUORVANE_"), std::string::npos);

    auto script_src = directive(*first->content_security_policy, "script-src");
    ASSERT_EQ(script_src.size(), 3u);
    EXPECT_EQ(script_src[0], "'self'");
    EXPECT_TRUE(script_src[1].starts_with("'nonce-"));
    EXPECT_EQ(script_src[2], "'sha256-x'");
    std::string nonce = script_src[1].substr(7, script_src[1].size() - 8);
    EXPECT_NE(page.find("nonce=\"" + nonce + "\""), std::string::npos);

    auto style_src = directive(*first->content_security_policy, "style-src");
    ASSERT_EQ(style_src.size(), 3u);
    EXPECT_EQ(style_src[0], "'self'");
    EXPECT_EQ(style_src[1], "'unsafe-inline'");
    EXPECT_TRUE(style_src[2].starts_with("'nonce-"));

    EXPECT_NE(*first->content_security_policy, *second->content_security_policy);
}

TEST(AssetServiceMisses, ATableWithoutIndexFailsWithNotFound) {
    OwnTable own({{"/a.js", "x"}}, "");
    AssetService service(own.table, ContentPolicy());
    auto response = service.serve("/missing");
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().message.find("not found"), std::string::npos);
    EXPECT_TRUE(service.serve("/a.js").ok());
}

TEST(AssetServiceDamage, ACorruptEntryIsAnErrorNotGarbage) {
    OwnTable own({{"/index.html", "hello"}}, "");
    own.files[0].size = 99;  // disagrees with the stream
    AssetService service(own.table, ContentPolicy());
    EXPECT_FALSE(service.serve("/").ok());
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    EXPECT_EQ(percent_decode("/caf%C3%A9"), "/caf\xC3\xA9");
    EXPECT_EQ(percent_decode("/bad%FF"), "/bad\xEF\xBF\xBD");
    // The same replacement rule as every other text: one U+FFFD per broken character.
    EXPECT_EQ(percent_decode("/%E0%80%80x"), "/\xEF\xBF\xBDx");
    EXPECT_EQ(percent_decode("/cut%E2%82"), "/cut\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode("/nul%00"), "/nul%00");
    EXPECT_EQ(percent_decode("/trailing%2"), "/trailing%2");
    EXPECT_EQ(percent_decode("/%zz"), "/%zz");
}

TEST(ContentPolicyTest, AddSourcesCreatesOrExtendsWithSelfFirst) {
    ContentPolicy policy(
        std::vector<PolicyDirective>{{"style-src", {"'unsafe-inline'", "'self'"}}});
    policy.add_sources("style-src", {"n1"}, {"'sha256-a'"});
    policy.add_sources("script-src", {}, {"'sha256-b'"});
    policy.add_sources("img-src", {}, {});
    EXPECT_EQ(policy.header_value(),
              "style-src 'unsafe-inline' 'self' 'nonce-n1' 'sha256-a'; script-src 'self' "
              "'sha256-b'");
}

}  // namespace
}  // namespace quorvane::desktop

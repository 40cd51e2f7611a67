// The update feed's readers: the feed as JSON (read as the backend reads it), its version, date and
// archive address, and the minisign signature and public key texts (whole input, and the feed's
// "signature" field), with a verification over the input against a fixed key.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/bounded_json.hpp"
#include "base/semver.hpp"
#include "desktop/updater.hpp"
#include "desktop/updater_http.hpp"
#include "desktop/updater_minisign.hpp"

namespace {

namespace minisign = quorvane::desktop::minisign;

// A public-key file (base64 of "untrusted comment: …\nRW…\n") made for these runs only.
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDg3RkQzNjE5NzlERUI4OApSV1NJNjUyWFlkTi8ySXNOVmJ4RXRJRTVjZ01TY1lmZVJld3NqMmhFbHVPaVUwaWdmcGZSOTVLVQo=";

void read_signature_text(std::string_view text, std::span<const std::uint8_t> data) {
    static const auto key = minisign::read_public_key(kPublicKey);
    auto signature = minisign::read_signature(text);
    if (signature.ok() && key.ok()) {
        (void)minisign::verify(key.value(), signature.value(), data);
    }
}

std::string text_of(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> bytes(data, size);
    (void)minisign::read_public_key(text);
    read_signature_text(text, bytes);

    const auto read = quorvane::read_json<nlohmann::json>(text);
    if (!read || !read->is_object()) {
        return 0;
    }
    const nlohmann::json& feed = *read;
    if (auto version = feed.find("version"); version != feed.end()) {
        (void)quorvane::SemVer::parse(text_of(*version));
    }
    if (auto date = feed.find("pub_date"); date != feed.end()) {
        (void)quorvane::desktop::parse_release_date(text_of(*date));
    }
    if (auto platforms = feed.find("platforms"); platforms != feed.end() && platforms->is_object()) {
        for (const auto& [name, entry] : platforms->items()) {
            if (!entry.is_object()) {
                continue;
            }
            if (auto url = entry.find("url"); url != entry.end()) {
                (void)quorvane::desktop::is_allowed_update_url(text_of(*url));
            }
            if (auto signature = entry.find("signature"); signature != entry.end()) {
                read_signature_text(text_of(*signature), bytes);
            }
        }
    }
    return 0;
}

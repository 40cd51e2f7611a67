#include "desktop/asset_service.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <array>

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvane::desktop {
namespace {

std::string fresh_nonce() {
    std::array<unsigned char, 16> bytes{};
    random_bytes(bytes);
    gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    std::string nonce(encoded);
    g_free(encoded);
    return nonce;
}

// Replaces every placeholder in the page with its own fresh nonce and collects them.
std::vector<std::string> replace_placeholders(std::vector<unsigned char>& body,
                                              std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::string text(body.begin(), body.end());
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        nonces.push_back(fresh_nonce());
        text.replace(at, placeholder.size(), nonces.back());
        at += nonces.back().size();
    }
    if (!nonces.empty()) {
        body.assign(text.begin(), text.end());
    }
    return nonces;
}

}  // namespace

const EmbeddedFile* AssetTable::find(std::string_view path) const {
    std::size_t low = 0;
    std::size_t high = files.size();
    while (low < high) {
        std::size_t mid = low + (high - low) / 2;
        if (files[mid].path < path) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low < files.size() && files[low].path == path ? &files[low] : nullptr;
}

std::string percent_decode(std::string_view text) {
    const std::string whole(text);
    gchar* raw = g_uri_unescape_segment(whole.data(), whole.data() + whole.size(), nullptr);
    if (raw == nullptr) {
        return utf8::sanitize(text);  // a broken or NUL escape: the path as it arrived
    }
    std::string decoded = utf8::sanitize(raw);
    g_free(raw);
    return decoded;
}

std::string detect_mime_type(std::string_view path, const std::vector<unsigned char>& body) {
    auto starts = [&](std::string_view magic) {
        return body.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), body.begin(), [](char a, unsigned char b) {
                   return static_cast<unsigned char>(a) == b;
               });
    };
    if (starts("wOF2"))
        return "font/woff2";
    if (starts("wOFF"))
        return "font/woff";
    if (starts(std::string_view("\x00\x01\x00\x00", 4)) || starts("OTTO"))
        return "font/ttf";
    if (starts("\x89PNG"))
        return "image/png";
    static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},
        {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"},
        {".ttf", "font/ttf"},          {".txt", "text/plain"},
        {".wasm", "application/wasm"}, {".map", "application/json"},
    };
    for (const auto& [extension, type] : kByExtension) {
        if (path.ends_with(extension))
            return std::string(type);
    }
    return "application/octet-stream";
}

DesktopResult<std::vector<unsigned char>> decompress(const EmbeddedFile& file) {
    std::vector<unsigned char> out(file.size);
    std::size_t decoded = out.size();
    auto status =
        BrotliDecoderDecompress(file.compressed_size, file.compressed, &decoded, out.data());
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
        return DesktopError{"The embedded file " + std::string(file.path) + " is damaged."};
    }
    return out;
}

DesktopResult<AssetResponse> AssetService::serve(std::string_view request_path) const {
    if (!request_path.empty() && request_path.back() == '/') {
        request_path.remove_suffix(1);
    }
    std::string path = percent_decode(request_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const EmbeddedFile* file = nullptr;
    std::string key;
    for (const std::string& candidate :
         {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        key = "/" + candidate;
        if ((file = table_.find(key)))
            break;
    }
    if (!file) {
        return DesktopError{"Asset not found: " + short_prefix(path)};
    }

    auto body = decompress(*file);
    if (!body.ok()) {
        return body.error();
    }
    AssetResponse response;
    response.path = key;
    response.body = std::move(body.value());
    response.mime_type = detect_mime_type(key, response.body);
    if (key.ends_with(".html")) {
        ContentPolicy policy = policy_;
        std::vector<std::string> script_hashes;
        if (!table_.script_hash.empty()) {
            script_hashes.emplace_back(table_.script_hash);
        }
        policy.add_sources("script-src",
                           replace_placeholders(response.body, kScriptNoncePlaceholder),
                           script_hashes);
        policy.add_sources("style-src", replace_placeholders(response.body, kStyleNoncePlaceholder),
                           {});
        response.content_security_policy = policy.header_value();
    }
    return response;
}

}  // namespace quorvane::desktop

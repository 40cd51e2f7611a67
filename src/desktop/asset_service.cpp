#include "desktop/asset_service.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <array>
#include <cstdint>

namespace quorvane::desktop {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string base64(const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t chunk = data[i] << 16;
        if (i + 1 < size)
            chunk |= data[i + 1] << 8;
        if (i + 2 < size)
            chunk |= data[i + 2];
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

std::string fresh_nonce() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
    }
    return base64(bytes.data(), bytes.size());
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
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            raw += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            raw += text[i];
        }
    }
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = utf8_sequence_length(raw, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, n);
            i += n;
        }
    }
    return out;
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
        if (ends_with(path, extension))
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
        return DesktopError{"Asset not found: " + path};
    }

    auto body = decompress(*file);
    if (!body.ok()) {
        return body.error();
    }
    AssetResponse response;
    response.path = key;
    response.body = std::move(body.value());
    response.mime_type = detect_mime_type(key, response.body);
    if (ends_with(key, ".html")) {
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

// Serves the embedded interface files on the application scheme: resolves a request path to a
// file (every unknown path of the single-page interface yields the entry document), decompresses
// it afresh and attaches the content security policy to HTML files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/asset_table.hpp"
#include "desktop/content_policy.hpp"
#include "desktop/error.hpp"

namespace quorvane::desktop {

struct AssetResponse {
    std::string path;  // the resolved key, "/index.html" for a fallback
    std::string mime_type;
    std::vector<unsigned char> body;
    std::optional<std::string> content_security_policy;  // HTML files only
};

// Placeholders an HTML file may carry where a fresh nonce belongs, for scripts and style sheets.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUORVANE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORVANE_STYLE_NONCE__";

class AssetService {
  public:
    AssetService(const AssetTable& table, ContentPolicy configured_policy)
        : table_(table), policy_(std::move(configured_policy)) {}

    // `request_path` is the path of the request URI as it arrived (percent-encoded, query removed).
    DesktopResult<AssetResponse> serve(std::string_view request_path) const;

  private:
    const AssetTable& table_;
    ContentPolicy policy_;
};

// Percent-decodes a path; bytes that do not form valid UTF-8 become U+FFFD (utf8::sanitize). A
// path with a broken escape ("%zz", a cut "%2") or an escaped NUL is taken as it arrived.
std::string percent_decode(std::string_view text);

// The media type: the content's signature where it has one (fonts), else the extension.
std::string detect_mime_type(std::string_view path, const std::vector<unsigned char>& body);

// Decompresses one table entry into a fresh buffer.
DesktopResult<std::vector<unsigned char>> decompress(const EmbeddedFile& file);

}  // namespace quorvane::desktop

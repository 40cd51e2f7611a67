// The updater's HTTP GET over libcurl: HTTPS only (plain HTTP for the loopback host alone),
// redirects only to HTTPS, a size cap, and the body handed over chunk by chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/error.hpp"

namespace quorvane::desktop {

// Whether the updater may fetch this address: https with a host, or http on 127.0.0.1,
// localhost or [::1].
bool is_allowed_update_url(std::string_view text);

struct HttpGetOptions {
    std::optional<std::chrono::milliseconds> time_limit;  // the whole request; none: no limit
    std::uint64_t max_bytes = 0;                          // a longer body fails the request
    bool fail_on_http_error = false;                      // an HTTP status of 400 or more fails
    bool keep_body = true;  // false: the body is only handed to the chunk callback
};

struct HttpResponse {
    long status = 0;
    std::vector<std::uint8_t> body;
};

// Receives each piece of the body as it arrives, with the total the server announced, if any. A
// failure ends the transfer, which then fails with that error.
using HttpChunkCallback = std::function<DesktopResult<void>(std::span<const std::uint8_t> chunk,
                                                            std::optional<std::uint64_t> total)>;

DesktopResult<HttpResponse> http_get(const std::string& url, const HttpGetOptions& options,
                                     const HttpChunkCallback& on_chunk = nullptr);

}  // namespace quorvane::desktop

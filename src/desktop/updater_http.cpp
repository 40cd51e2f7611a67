#include "desktop/updater_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace quorvane::desktop {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
// A transfer that delivers nothing for this long is given up, as a stalled server would otherwise
// keep an install waiting for ever.
constexpr long kStallSeconds = 60;
constexpr const char* kUserAgent = "Quorvane-Updater";

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};

bool curl_ready() {
    static std::once_flag once;
    static CURLcode status = CURLE_FAILED_INIT;
    std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return status == CURLE_OK;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    std::unique_ptr<char, CurlStringDeleter> owned(text);
    return std::string(text);
}

struct Transfer {
    CURL* easy = nullptr;
    const HttpGetOptions* options = nullptr;
    const HttpChunkCallback* on_chunk = nullptr;
    HttpResponse* response = nullptr;
    std::uint64_t received = 0;
    std::string failure;  // why the write callback stopped the transfer
};

std::optional<std::uint64_t> announced_total(CURL* easy) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length == 0)
        return 0;
    const std::optional<std::uint64_t> total = announced_total(transfer->easy);
    const std::uint64_t cap = transfer->options->max_bytes;
    if (transfer->received + length > cap || (total && *total > cap)) {
        transfer->failure = "The response is larger than " + std::to_string(cap) + " bytes.";
        return 0;  // anything but `length` ends the transfer with an error
    }
    transfer->received += length;
    try {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        if (transfer->options->keep_body)
            transfer->response->body.insert(transfer->response->body.end(), bytes, bytes + length);
        if (*transfer->on_chunk) {
            auto taken = (*transfer->on_chunk)(std::span<const std::uint8_t>(bytes, length), total);
            if (!taken.ok()) {
                transfer->failure = taken.error().message;
                return 0;
            }
        }
    } catch (const std::exception& error) {
        transfer->failure = error.what();
        return 0;
    }
    return length;
}

}  // namespace

bool is_allowed_update_url(std::string_view text) {
    if (!curl_ready())
        return false;
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return false;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return false;
    if (*scheme == "https")
        return true;
    return *scheme == "http" && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
}

DesktopResult<HttpResponse> http_get(const std::string& url, const HttpGetOptions& options,
                                     const HttpChunkCallback& on_chunk) {
    if (!curl_ready())
        return DesktopError{"The HTTP library could not be initialised."};
    if (!is_allowed_update_url(url))
        return DesktopError{"The address " + short_prefix(url) + " is not an HTTPS address."};
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy)
        return DesktopError{"The HTTP library could not start a request."};

    HttpResponse response;
    Transfer transfer{easy.get(), &options, &on_chunk, &response, 0, {}};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");  // the address itself was checked
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // called from worker threads
    curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_FAILONERROR, options.fail_on_http_error ? 1L : 0L);
    auto connect_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit);
    if (options.time_limit) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit->count()));
        connect_limit = std::min(connect_limit, *options.time_limit);
    } else {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));

    const CURLcode code = curl_easy_perform(e);
    if (code != CURLE_OK) {
        if (!transfer.failure.empty())
            return DesktopError{transfer.failure};
        std::string message = curl_easy_strerror(code);
        if (error_text[0] != '\0')
            message += std::string(" (") + error_text + ")";
        return DesktopError{message};
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace quorvane::desktop

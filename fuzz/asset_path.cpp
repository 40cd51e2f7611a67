// Request paths on the application scheme against a small table of embedded files: every path
// resolves to a file of the table (or the entry document), never to anything else.
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/asset_service.hpp"

namespace {

using quorvane::desktop::AssetService;
using quorvane::desktop::AssetTable;
using quorvane::desktop::EmbeddedFile;

struct Table {
    std::vector<std::string> paths;
    std::vector<std::vector<unsigned char>> compressed;
    std::vector<std::size_t> sizes;
    std::vector<EmbeddedFile> files;
    AssetTable table;

    Table() {
        const std::vector<std::pair<std::string, std::string>> contents = {
            {"/assets/index-x.js", "console.log('app');"},
            {"/assets/style.css", "body{}"},
            {"/favicon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
            {"/fonts/a.woff2", std::string("wOF2") + std::string(32, '\0')},
            {"/index.html",
             "<!doctype html><script nonce=\"__QUORVANE_SCRIPT_NONCE__\"></script>"
             "<style nonce=\"__QUORVANE_STYLE_NONCE__\"></style>"},
        };
        for (const auto& [path, content] : contents) {
            std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
            std::size_t out_size = out.size();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                  content.size(),
                                  reinterpret_cast<const std::uint8_t*>(content.data()), &out_size,
                                  out.data());
            out.resize(out_size);
            paths.push_back(path);
            compressed.push_back(std::move(out));
            sizes.push_back(content.size());
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            files.push_back({paths[i], compressed[i].data(), compressed[i].size(), sizes[i]});
        }
        table = AssetTable{files, "'sha256-abc'"};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Table table;
    static const AssetService service(
        table.table, quorvane::desktop::ContentPolicy({{"default-src", {"'self'"}}}));
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    (void)quorvane::desktop::percent_decode(path);
    auto served = service.serve(path);
    if (served.ok()) {
        bool known = false;
        for (const auto& name : table.paths) {
            known = known || served.value().path == name;
        }
        if (!known) {
            __builtin_trap();  // resolved to something that is not in the table
        }
    }
    return 0;
}

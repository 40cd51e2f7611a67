// The interface files compiled into the executable: each Brotli-compressed, keyed by its absolute
// path, with the content security policy hash of the interface's script module.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvane::desktop {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/index-x.js", …; the table is sorted by it
    const unsigned char* compressed;
    std::size_t compressed_size;
    std::size_t size;  // bytes after decompression
};

struct AssetTable {
    std::span<const EmbeddedFile> files;
    // "'sha256-…'" of the script module that index.html loads; empty when there is none.
    std::string_view script_hash;

    // Binary search over the sorted paths; nullptr when absent.
    const EmbeddedFile* find(std::string_view path) const;
};

}  // namespace quorvane::desktop

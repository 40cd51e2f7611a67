#include "base/random.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace quorvane {

void random_bytes(std::span<unsigned char> out) {
    // Idempotent and safe from any thread; after it the generator is safe from any thread too.
    if (sodium_init() < 0) {
        std::abort();
    }
    randombytes_buf(out.data(), out.size());
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    random_bytes(random);
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    hex.pop_back();
    return hex;
}

}  // namespace quorvane

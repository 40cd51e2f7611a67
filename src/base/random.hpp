// Random bytes from the operating system's source, through libsodium.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace quorvane {

// Fills `out` from any thread. When the system's random source fails the process aborts (the rule
// of libsodium's generator): no caller can go on safely without the bytes it asked for.
void random_bytes(std::span<unsigned char> out);

// `bytes` random bytes as lower-case hexadecimal (twice as many characters).
std::string random_hex(std::size_t bytes);

}  // namespace quorvane

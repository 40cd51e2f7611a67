// minisign public keys and signatures, and their verification with libsodium: Ed25519 over the
// BLAKE2b-512 hash of the file ("ED"), or over the file itself (the legacy "Ed"), plus the global
// signature that binds the trusted comment to the file's signature.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/error.hpp"

namespace quorvane::desktop::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// Reads the base64 text of a whole public-key file (an untrusted comment line, then the key line).
DesktopResult<PublicKey> read_public_key(std::string_view base64_file);

// Reads the base64 text of a whole .minisig file (four lines).
DesktopResult<Signature> read_signature(std::string_view base64_file);

// The most bytes the legacy form is verified for: it signs the file itself, which must then be
// held in memory whole. Releases use the prehashed form, which is verified as it is read.
inline constexpr std::uint64_t kMaxLegacySignedBytes = std::uint64_t{32} << 20;

// Checks that the signature was made by `key` and that its trusted comment is authentic; needs
// nothing of the signed file, so it can be answered before the file is fetched.
DesktopResult<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Checks that `data` was signed by `key`, and that the trusted comment is authentic.
DesktopResult<void> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> data);

// The same for the `size` bytes at the start of the file `fd`, read piece by piece.
DesktopResult<void> verify_file(const PublicKey& key, const Signature& signature, int fd,
                                std::uint64_t size);

}  // namespace quorvane::desktop::minisign

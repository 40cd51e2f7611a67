#include "desktop/updater_minisign.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace quorvane::desktop::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
    return sodium_init() >= 0;  // 1 when already initialised
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    text = trim(text);
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines of a file, without their line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> decode_file(std::string_view base64_file) {
    auto bytes = base64_decode(base64_file);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    std::string text;
    for (auto it = id.rbegin(); it != id.rend();
         ++it) {  // minisign prints it as a little-endian number
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", *it);
        text += digits;
    }
    return text;
}

DesktopResult<PublicKey> read_public_key(std::string_view base64_file) {
    if (!sodium_ready())
        return DesktopError{"The signature library could not be initialised."};
    auto file = decode_file(base64_file);
    if (!file)
        return DesktopError{"The update public key is not base64 text."};
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
        return DesktopError{"The update public key is not a minisign public-key file."};
    auto key = base64_decode(lines[1]);
    // Two bytes of algorithm, eight of key id, 32 of Ed25519 key.
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return DesktopError{"The update public key is not a minisign Ed25519 key."};
    PublicKey out;
    std::memcpy(out.key_id.data(), key->data() + 2, out.key_id.size());
    std::memcpy(out.key.data(), key->data() + 10, out.key.size());
    return out;
}

DesktopResult<Signature> read_signature(std::string_view base64_file) {
    auto file = decode_file(base64_file);
    if (!file)
        return DesktopError{"The update signature is not base64 text."};
    auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return DesktopError{"The update signature is not a minisign signature file."};
    }
    auto signature = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!signature || signature->size() != 74 || !global || global->size() != 64)
        return DesktopError{"The update signature is not a minisign signature file."};
    Signature out;
    if ((*signature)[0] != 'E' || ((*signature)[1] != 'D' && (*signature)[1] != 'd'))
        return DesktopError{"The update signature uses an unknown algorithm."};
    out.prehashed = (*signature)[1] == 'D';
    std::memcpy(out.key_id.data(), signature->data() + 2, out.key_id.size());
    std::memcpy(out.signature.data(), signature->data() + 10, out.signature.size());
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::memcpy(out.global_signature.data(), global->data(), out.global_signature.size());
    return out;
}

DesktopResult<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    if (!sodium_ready())
        return DesktopError{"The signature library could not be initialised."};
    if (signature.key_id != key.key_id) {
        return DesktopError{"The update was signed with the key " + key_id_text(signature.key_id) +
                            ", not with the trusted key " + key_id_text(key.key_id) + "."};
    }
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return DesktopError{"The trusted comment of the update signature is not authentic."};
    }
    return {};
}

namespace {

// The file's own signature: over its BLAKE2b-512 hash, or over the file itself in the legacy form.
DesktopResult<void> verify_message(const PublicKey& key, const Signature& signature,
                                   std::span<const std::uint8_t> message) {
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.key.data()) != 0) {
        return DesktopError{"The update archive does not match its signature."};
    }
    return {};
}

}  // namespace

DesktopResult<void> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> data) {
    auto comment = verify_trusted_comment(key, signature);
    if (!comment.ok())
        return comment;
    if (!signature.prehashed)
        return verify_message(key, signature, data);
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    return verify_message(key, signature, hash);
}

DesktopResult<void> verify_file(const PublicKey& key, const Signature& signature, int fd,
                                std::uint64_t size) {
    auto comment = verify_trusted_comment(key, signature);
    if (!comment.ok())
        return comment;
    if (!signature.prehashed && size > kMaxLegacySignedBytes) {
        return DesktopError{
            "The update is signed in minisign's legacy form, which is verified only "
            "for archives up to " +
            std::to_string(kMaxLegacySignedBytes >> 20) + " MiB; this one has " +
            std::to_string(size) + " bytes."};
    }
    // The legacy form needs the whole file; the prehashed form only a piece at a time.
    std::vector<std::uint8_t> buffer(signature.prehashed ? std::size_t{1} << 20
                                                         : static_cast<std::size_t>(size));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::uint64_t at = 0;
    while (at < size) {
        const std::size_t offset = signature.prehashed ? 0 : static_cast<std::size_t>(at);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - offset, size - at));
        const ssize_t got = ::pread(fd, buffer.data() + offset, want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            return DesktopError{"The downloaded update cannot be read back: " +
                                std::string(got < 0 ? std::strerror(errno) : "it is shorter") +
                                "."};
        }
        if (signature.prehashed)
            crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    if (!signature.prehashed)
        return verify_message(key, signature, buffer);
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return verify_message(key, signature, hash);
}

}  // namespace quorvane::desktop::minisign

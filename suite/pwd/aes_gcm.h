// AES-256-GCM with a 12-byte nonce and a 16-byte tag: the authenticated
// cipher of everything the suite seals (local protection, a backup's
// secrets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ZRCMPWD {

inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Encrypts `plain` into `body` (of the same size) and writes the tag.
void GcmSeal(std::span<const std::uint8_t, kGcmKeySize> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain, std::span<std::uint8_t> body,
             std::span<std::uint8_t, kGcmTagSize> tag);

// Decrypts `body` into `plain` (of the same size). False when the tag does
// not match: a wrong key, or a changed nonce, associated data, body or tag;
// `plain` is then wiped.
bool GcmOpen(std::span<const std::uint8_t, kGcmKeySize> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> body,
             std::span<const std::uint8_t, kGcmTagSize> tag, std::span<std::uint8_t> plain);

}  // namespace ZRCMPWD

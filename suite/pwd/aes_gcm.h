// AES-256-GCM with a 12-byte nonce and a 16-byte tag: the authenticated
// cipher of everything the suite seals (local protection, a backup's
// secrets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "std/secure.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ZRCMPWD {

inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// A key set up once for many messages (the chunks of a sealed file): the
// key schedule is computed once per direction, not once per message.
class GcmKey {
public:
    explicit GcmKey(std::span<const std::uint8_t, kGcmKeySize> key);
    ~GcmKey();
    GcmKey(const GcmKey&) = delete;
    GcmKey& operator=(const GcmKey&) = delete;

    // Encrypts `plain` into `body` (of the same size) and writes the tag.
    void Seal(std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plain, std::span<std::uint8_t> body,
              std::span<std::uint8_t, kGcmTagSize> tag);
    // Decrypts `body` into `plain` (of the same size). False when the tag
    // does not match; `plain` is then wiped.
    bool Open(std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> body, std::span<const std::uint8_t, kGcmTagSize> tag,
              std::span<std::uint8_t> plain);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
    };
    EVP_CIPHER_CTX* Context(std::unique_ptr<EVP_CIPHER_CTX, CtxFree>& ctx, const unsigned char*& key);
    ZRSTD::SecureBytes m_key;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_seal;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_open;
};

// One message under a key used once: the same as GcmKey(key).Seal(...).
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

#include "pwd/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <new>

#include "std/error.h"

namespace ZRCMPWD {
namespace {

// The library takes lengths as int.
void CheckSizes(std::span<const std::uint8_t> aad, std::size_t body, std::size_t out) {
    if (aad.size() > INT_MAX || body > INT_MAX || out != body) ZRSTD::ThrowGeneral("AES-GCM: bad buffer sizes.");
}

}  // namespace

void GcmKey::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

GcmKey::GcmKey(std::span<const std::uint8_t, kGcmKeySize> key) : m_key(key.begin(), key.end()) {}

GcmKey::~GcmKey() = default;

EVP_CIPHER_CTX* GcmKey::Context(std::unique_ptr<EVP_CIPHER_CTX, CtxFree>& ctx, const unsigned char*& key) {
    // The first message sets the key up (`key` then points at it); later
    // ones pass only their nonce.
    if (!ctx) {
        ctx.reset(EVP_CIPHER_CTX_new());
        if (!ctx) throw std::bad_alloc();
        key = m_key.data();
    }
    return ctx.get();
}

void GcmKey::Seal(std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> plain, std::span<std::uint8_t> body,
                  std::span<std::uint8_t, kGcmTagSize> tag) {
    CheckSizes(aad, plain.size(), body.size());
    const unsigned char* key = nullptr;
    EVP_CIPHER_CTX* ctx = Context(m_seal, key);
    int len = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, key ? EVP_aes_256_gcm() : nullptr, nullptr, key, nonce.data()) == 1 &&
        (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
        (plain.empty() || EVP_EncryptUpdate(ctx, body.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx, body.data() + body.size(), &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
    if (!ok) {
        m_seal.reset();
        ZRSTD::ThrowGeneral("AES-GCM encryption failed.");
    }
}

bool GcmKey::Open(std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> body, std::span<const std::uint8_t, kGcmTagSize> tag,
                  std::span<std::uint8_t> plain) {
    CheckSizes(aad, body.size(), plain.size());
    const unsigned char* key = nullptr;
    EVP_CIPHER_CTX* ctx = Context(m_open, key);
    // The library wants a writable tag.
    std::uint8_t expected[kGcmTagSize];
    std::copy(tag.begin(), tag.end(), expected);
    int len = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx, key ? EVP_aes_256_gcm() : nullptr, nullptr, key, nonce.data()) == 1 &&
        (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
        (body.empty() || EVP_DecryptUpdate(ctx, plain.data(), &len, body.data(), static_cast<int>(body.size())) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), expected) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.data() + plain.size(), &len) == 1;
    if (!ok) {
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
        m_open.reset();  // a failed message leaves no state behind for the next one
    }
    return ok;
}

void GcmSeal(std::span<const std::uint8_t, kGcmKeySize> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain, std::span<std::uint8_t> body,
             std::span<std::uint8_t, kGcmTagSize> tag) {
    GcmKey(key).Seal(nonce, aad, plain, body, tag);
}

bool GcmOpen(std::span<const std::uint8_t, kGcmKeySize> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> body,
             std::span<const std::uint8_t, kGcmTagSize> tag, std::span<std::uint8_t> plain) {
    return GcmKey(key).Open(nonce, aad, body, tag, plain);
}

}  // namespace ZRCMPWD

#include "pwd/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include "std/error.h"

namespace ZRCMPWD {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx NewCipherCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::bad_alloc();
    return ctx;
}

// The library takes lengths as int.
void CheckSizes(std::span<const std::uint8_t> aad, std::size_t body, std::size_t out) {
    if (aad.size() > INT_MAX || body > INT_MAX || out != body) ZRSTD::ThrowGeneral("AES-GCM: bad buffer sizes.");
}

}  // namespace

void GcmSeal(std::span<const std::uint8_t, kGcmKeySize> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain, std::span<std::uint8_t> body,
             std::span<std::uint8_t, kGcmTagSize> tag) {
    CheckSizes(aad, plain.size(), body.size());
    CipherCtx ctx = NewCipherCtx();
    int len = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
        (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
        (plain.empty() ||
         EVP_EncryptUpdate(ctx.get(), body.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), body.data() + body.size(), &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
    if (!ok) ZRSTD::ThrowGeneral("AES-GCM encryption failed.");
}

bool GcmOpen(std::span<const std::uint8_t, kGcmKeySize> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> body,
             std::span<const std::uint8_t, kGcmTagSize> tag, std::span<std::uint8_t> plain) {
    CheckSizes(aad, body.size(), plain.size());
    CipherCtx ctx = NewCipherCtx();
    // The library wants a writable tag.
    std::uint8_t expected[kGcmTagSize];
    std::copy(tag.begin(), tag.end(), expected);
    int len = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
        (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
        (body.empty() ||
         EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body.data(), static_cast<int>(body.size())) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), expected) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &len) == 1;
    if (!ok && !plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

}  // namespace ZRCMPWD

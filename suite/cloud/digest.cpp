/*
 * Implements the running digests and one-shot helpers over OpenSSL's EVP interface. A Digest owns
 * one EVP context through its Impl and feeds it with Update; Finish reads the result and
 * initialises the same context again, so the object can be fed anew. Sha256 and Md5 wrap Digest,
 * while HmacSha256 and the base64 pair call OpenSSL directly.
 */
#include "cloud/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "std/error.h"

namespace ZRCLOUD {

struct Digest::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {
const EVP_MD* Algorithm(Digest::Kind kind) { return kind == Digest::kSha256 ? EVP_sha256() : EVP_md5(); }
}  // namespace

// A null context from EVP_MD_CTX_new and a failed init raise the same error, so a Digest that was
// constructed holds a ready context.
Digest::Digest(Kind kind) : m_kind(kind), m_impl(std::make_unique<Impl>()) {
    if (!m_impl->ctx || EVP_DigestInit_ex(m_impl->ctx, Algorithm(kind), nullptr) != 1)
        ZRSTD::ThrowGeneral("The digest cannot be started.");
}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(const void* data, size_t size) {
    if (size != 0 && EVP_DigestUpdate(m_impl->ctx, data, size) != 1) ZRSTD::ThrowGeneral("The digest failed.");
}

Bytes Digest::Finish() {
    // Sized for the largest digest, then cut to what OpenSSL reports: 16 bytes for MD5, 32 for
    // SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    if (EVP_DigestFinal_ex(m_impl->ctx, out.data(), &size) != 1 ||
        EVP_DigestInit_ex(m_impl->ctx, Algorithm(m_kind), nullptr) != 1)
        ZRSTD::ThrowGeneral("The digest failed.");
    out.resize(size);
    return out;
}

Bytes Sha256(std::string_view data) {
    Digest d(Digest::kSha256);
    d.Update(data);
    return d.Finish();
}

Bytes Md5(std::string_view data) {
    Digest d(Digest::kMd5);
    d.Update(data);
    return d.Finish();
}

Bytes HmacSha256(std::span<const std::uint8_t> key, std::string_view data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out.data(), &size))
        ZRSTD::ThrowGeneral("HMAC-SHA-256 failed.");
    out.resize(size);
    return out;
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string Base64(std::span<const std::uint8_t> bytes) {
    // Four characters per started group of three bytes, padding included: 5 bytes give 4*((5+2)/3)
    // = 8.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

bool FromBase64(std::string_view text, Bytes& out) {
    // The output is sized at three bytes per four characters, so other lengths are refused before
    // decoding.
    if (text.size() % 4 != 0) return false;
    out.assign(text.size() / 4 * 3, 0);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pad = text.empty() ? 0 : (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

}  // namespace ZRCLOUD

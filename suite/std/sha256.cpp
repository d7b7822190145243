#include "std/sha256.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "std/error.h"
#include "std/file.h"

namespace ZRSTD {

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) ThrowGeneral("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

void Sha256::Update(const void* data, std::size_t size) { EVP_DigestUpdate(m_ctx, data, size); }

std::array<std::uint8_t, 32> Sha256::Digest() {
    std::array<std::uint8_t, 32> md{};
    unsigned len = 0;
    EVP_DigestFinal_ex(m_ctx, md.data(), &len);
    return md;
}

std::string Sha256::HexDigest() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : Digest()) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
    Sha256 hash;
    hash.Update(data.data(), data.size());
    return hash.HexDigest();
}

std::string Sha256Hex(std::string_view text) {
    Sha256 hash;
    hash.Update(text.data(), text.size());
    return hash.HexDigest();
}

std::string Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) ThrowSystemError(errno, path);
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        hash.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    return hash.HexDigest();
}

std::string Sha256OfFd(int fd, const std::string& path, std::uint64_t& bytes) {
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    bytes = 0;
    while (const std::size_t n = ReadFull(fd, std::as_writable_bytes(std::span(buffer)), path)) {
        hash.Update(buffer.data(), n);
        bytes += n;
    }
    return hash.HexDigest();
}

std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key, std::string_view data) {
    std::array<std::uint8_t, 32> mac{};
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), mac.data(), &len) ||
        len != mac.size())
        ThrowGeneral("HMAC-SHA-256 is not available");
    return mac;
}

bool EqualInConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ZRSTD

/*
 * Wraps an OpenSSL digest context as an incremental SHA-256. Each one-shot helper, for bytes, text
 * or a file, makes one hasher, feeds it and finishes it once with HexDigest.
 */
#include "digest_hash.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "std/error.h"

namespace zrsuite {

// Throws when the context cannot be created or set to SHA-256, so no hasher exists without one.
Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) ZRSTD::ThrowGeneral("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

void Sha256::Update(const void* data, std::size_t size) { EVP_DigestUpdate(m_ctx, data, size); }

std::string Sha256::HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(m_ctx, md, &len);
    std::string hex;
    // SHA-256 yields 32 bytes, hence 64 hex digits; byte holds two digits and the terminator.
    char byte[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", md[i]);
        hex += byte;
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
    if (!in) ZRSTD::ThrowSystemError(errno, path);
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    // read fails on a final partial block, yet gcount still counts its bytes, so the tail is
    // hashed too: a 2.5 MiB file takes three passes.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        hash.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    return hash.HexDigest();
}

}  // namespace zrsuite

// SHA-256: the hashes of a backup's manifest, and digest lines that name a
// value, a file or a definition without showing it.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ZRSTD {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t size);
    // The raw 32 bytes; the hash is finished after this call.
    std::array<std::uint8_t, 32> Digest();
    // Lower-case hexadecimal; the hash is finished after this call.
    std::string HexDigest();

private:
    EVP_MD_CTX* m_ctx;
};

std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::string_view text);
// The hash of a file's content, read in large pieces.
std::string Sha256OfFile(const std::string& path);
// The hash of what remains to be read from an open file; `bytes` receives
// the number of bytes read.
std::string Sha256OfFd(int fd, const std::string& path, std::uint64_t& bytes);

// HMAC-SHA-256 of `data` under `key`, as raw bytes.
std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key, std::string_view data);
// Compares without leaking where two values first differ.
bool EqualInConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ZRSTD

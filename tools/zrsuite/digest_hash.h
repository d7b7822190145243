// SHA-256 for digest lines: a hash names a value, a file or a definition
// without showing it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zrsuite {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t size);
    // Lower-case hexadecimal; the hash is finished after this call.
    std::string HexDigest();

private:
    EVP_MD_CTX* m_ctx;
};

std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::string_view text);
// The hash of a file's content, read in large pieces.
std::string Sha256OfFile(const std::string& path);

}  // namespace zrsuite

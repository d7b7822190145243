// Digests and encodings the cloud protocols need: SHA-256 and MD5 (also fed
// piece by piece while bytes stream past), HMAC-SHA-256, hexadecimal and
// base64 text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ZRCLOUD {

using Bytes = std::vector<std::uint8_t>;

// A running digest (SHA-256 or MD5).
class Digest {
public:
    enum Kind { kSha256, kMd5 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    void Update(const void* data, size_t size);
    void Update(std::string_view data) { Update(data.data(), data.size()); }
    // The digest of everything fed so far; the digest starts anew afterwards.
    Bytes Finish();

private:
    struct Impl;
    Kind m_kind;
    std::unique_ptr<Impl> m_impl;
};

Bytes Sha256(std::string_view data);
Bytes Md5(std::string_view data);
Bytes HmacSha256(std::span<const std::uint8_t> key, std::string_view data);

std::string HexLower(std::span<const std::uint8_t> bytes);
std::string Base64(std::span<const std::uint8_t> bytes);
// False for text that is not base64.
bool FromBase64(std::string_view text, Bytes& out);

inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace ZRCLOUD

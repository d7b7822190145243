// Signature Version 4 of S3 requests (HMAC-SHA-256 over the canonical
// request). The signer sees the secret only as the plain text handed in
// for this one signature; every key derived from it is wiped afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/http_transport.h"

namespace ZRCLOUD {

inline constexpr const char* kEmptyPayloadSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// In place of the payload's hash, for a body that is sent while it is made.
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigV4Scope {
    std::string accessKeyId;
    std::string region;
    std::string service = "s3";
};

// The value of the Authorization header. `headers` are the headers to sign
// (host, x-amz-date and x-amz-content-sha256 among them; names in any case),
// `path` and `query` as sent, `amzDate` the x-amz-date value
// (YYYYMMDD'T'HHMMSS'Z').
std::string SignV4(const std::string& method, const std::string& path, const std::string& query,
                   const std::vector<HttpHeader>& headers, std::string_view payloadSha256, std::string_view amzDate,
                   const SigV4Scope& scope, std::string_view secretKey);

}  // namespace ZRCLOUD

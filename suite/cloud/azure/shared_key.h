// Shared Key authorisation of Azure Blob requests (HMAC-SHA-256 with the
// account key over the canonical string). The key is seen only as the plain
// text handed in for this one signature and is wiped after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/http_transport.h"

namespace ZRCLOUD {

// The value of the Authorization header ("SharedKey account:signature").
// `headers` are all headers the request sends (x-ms-date and x-ms-version
// among them), `path` and `query` as sent, `contentLength` the body's size.
std::string SignSharedKey(const std::string& method, const std::string& account, const std::string& path,
                          const std::string& query, const std::vector<HttpHeader>& headers,
                          std::uint64_t contentLength, std::string_view accountKeyBase64);

}  // namespace ZRCLOUD

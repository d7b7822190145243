/*
 * Percent-encodes every byte outside the unreserved set and turns query pairs into one sorted,
 * encoded query text. It also splits an endpoint URL, raising kErrorSettings for one that is not a
 * plain https or http address.
 */
#include "cloud/uri.h"

#include <algorithm>

#include "cloud/cloud_error.h"

namespace ZRCLOUD {

std::string UriEncode(std::string_view text, bool keepSlash) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (c == '/' && keepSlash)) {
            out += static_cast<char>(c);
        } else {
            // Each other byte becomes '%' and two upper-case hex digits of its value, so a blank
            // is "%20" and '/' is "%2F" when keepSlash is false.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string CanonicalQuery(QueryParams params) {
    // Encoding comes before sorting, so the order is that of the encoded text; an empty list gives
    // an empty query and an empty value gives "name=".
    for (auto& [name, value] : params) {
        name = UriEncode(name, false);
        value = UriEncode(value, false);
    }
    std::sort(params.begin(), params.end());
    std::string query;
    for (const auto& [name, value] : params) query += (query.empty() ? "" : "&") + name + "=" + value;
    return query;
}

Endpoint ParseEndpoint(const std::string& url) {
    Endpoint e;
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) ThrowCloudError(kErrorSettings, {"the endpoint '" + url + "' has no scheme"});
    e.scheme = url.substr(0, scheme);
    if (e.scheme != "https" && e.scheme != "http")
        ThrowCloudError(kErrorSettings, {"the endpoint '" + url + "' is neither https nor http"});
    size_t slash = url.find('/', scheme + 3);
    e.host = url.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
    if (slash != std::string::npos) e.path = url.substr(slash);
    while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
    if (e.host.empty() || e.host.find_first_of("@?# ") != std::string::npos || e.path.find_first_of("?# ") != std::string::npos)
        ThrowCloudError(kErrorSettings, {"the endpoint '" + url + "' is not a plain address"});
    return e;
}

}  // namespace ZRCLOUD

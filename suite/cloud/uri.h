// Percent-encoding of paths and query values as the signatures expect it:
// every byte but A-Z a-z 0-9 - _ . ~ is encoded ('/' kept in paths).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZRCLOUD {

std::string UriEncode(std::string_view text, bool keepSlash);

// Query parameters (names and values not yet encoded) as one query text,
// encoded and sorted by name then value: the canonical order of both
// signatures, used as the request's query too.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
std::string CanonicalQuery(QueryParams params);

// An endpoint "scheme://host[:port][/path]" split into its parts; the path
// has no trailing '/'. Anything else raises kErrorSettings.
struct Endpoint {
    std::string scheme;
    std::string host;
    std::string path;
};
Endpoint ParseEndpoint(const std::string& url);

}  // namespace ZRCLOUD

/*
 * Computes the Shared Key Authorization value. It builds the canonical string from the method,
 * eleven standard header slots, the sorted x-ms- headers, and the canonical resource with its
 * decoded, sorted query parameters. It then signs that string with HMAC-SHA-256 under the
 * base64-decoded account key and wipes the decoded key.
 */
#include "cloud/azure/shared_key.h"

#include <openssl/crypto.h>

#include <cctype>
#include <map>

#include "cloud/cloud_error.h"
#include "cloud/digest.h"
#include "std/ascii.h"

namespace ZRCLOUD {
namespace {

// Turns each %XX with two hex digits into that byte and keeps every other character, a lone or
// malformed percent sign included: "a%2Fb" becomes "a/b", and "50%" stays "50%".
std::string PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string SignSharedKey(const std::string& method, const std::string& account, const std::string& path,
                          const std::string& query, const std::vector<HttpHeader>& headers,
                          std::uint64_t contentLength, std::string_view accountKeyBase64) {
    // Returns the value of the first header whose lowercased name equals `name`, or empty when
    // there is none, so `name` must be given in lower case.
    auto standard = [&](std::string_view name) {
        for (const auto& h : headers)
            if (ZRSTD::AsciiLower(h.name) == name) return h.value;
        return std::string();
    };
    // A zero contentLength leaves its slot empty rather than writing "0".
    std::string toSign = method + "\n" + standard("content-encoding") + "\n" + standard("content-language") + "\n" +
                         (contentLength ? std::to_string(contentLength) : "") + "\n" + standard("content-md5") + "\n" +
                         standard("content-type") + "\n" + standard("date") + "\n" + standard("if-modified-since") +
                         "\n" + standard("if-match") + "\n" + standard("if-none-match") + "\n" +
                         standard("if-unmodified-since") + "\n" + standard("range") + "\n";
    // The map sorts the x-ms- headers by lowercased name; of two headers that differ only in case,
    // the later one's value is kept.
    std::map<std::string, std::string> msHeaders;
    for (const auto& h : headers) {
        std::string name = ZRSTD::AsciiLower(h.name);
        if (name.rfind("x-ms-", 0) == 0) msHeaders[name] = h.value;
    }
    for (const auto& [name, value] : msHeaders) toSign += name + ":" + value + "\n";
    toSign += "/" + account + path;
    std::map<std::string, std::string> params;
    // Each name=value pair is decoded and its name lowercased, repeated names join their values
    // with commas, and the map sorts the names: "restype=container&comp=list" adds
    // "\ncomp:list\nrestype:container".
    for (size_t start = 0; start < query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + start, end - start);
        size_t eq = pair.find('=');
        std::string name = ZRSTD::AsciiLower(PercentDecode(pair.substr(0, eq)));
        std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
        auto& slot = params[name];
        slot += (slot.empty() ? "" : ",") + value;
        start = end + 1;
    }
    for (const auto& [name, value] : params) toSign += "\n" + name + ":" + value;

    Bytes key;
    // A key that does not decode, or decodes to nothing, raises kErrorSettings; whatever was
    // decoded is wiped first.
    if (!FromBase64(accountKeyBase64, key) || key.empty()) {
        OPENSSL_cleanse(key.data(), key.size());
        ThrowCloudError(kErrorSettings, {"the account key is not base64 text"});
    }
    std::string signature = Base64(HmacSha256(key, toSign));
    OPENSSL_cleanse(key.data(), key.size());
    return "SharedKey " + account + ":" + signature;
}

}  // namespace ZRCLOUD

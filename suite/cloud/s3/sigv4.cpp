/*
 * Builds the Authorization value of Signature Version 4. Header names are lowercased and their
 * values folded, then sorted into the canonical request, whose SHA-256 is signed with a key
 * derived from the secret through the day, region, service and "aws4_request" in turn. Each
 * derived key sits in a Wiped buffer, so it is overwritten when the function returns or throws.
 */
#include "cloud/s3/sigv4.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "cloud/digest.h"
#include "std/ascii.h"

namespace ZRCLOUD {
namespace {

// Trims the value and folds runs of blanks into one.
std::string CanonicalValue(std::string_view value) {
    std::string out;
    // Leading blanks never set the flag because out is still empty, and a pending blank is written
    // only before a following character, so trailing blanks vanish: "  a \t b  " gives "a b".
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Holds key bytes and overwrites them with OPENSSL_cleanse in its destructor.
struct Wiped {
    Bytes bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::string SignV4(const std::string& method, const std::string& path, const std::string& query,
                   const std::vector<HttpHeader>& headers, std::string_view payloadSha256, std::string_view amzDate,
                   const SigV4Scope& scope, std::string_view secretKey) {
    std::vector<std::pair<std::string, std::string>> canonical;
    for (const auto& h : headers) canonical.emplace_back(ZRSTD::AsciiLower(h.name), CanonicalValue(h.value));
    // Pairs sort by lowercase name, then by folded value for a repeated name; this one order fixes
    // both the header lines and the signed header list.
    std::sort(canonical.begin(), canonical.end());
    std::string headerLines, signedHeaders;
    for (const auto& [name, value] : canonical) {
        headerLines += name + ":" + value + "\n";
        signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
    }
    std::string request = method + "\n" + path + "\n" + query + "\n" + headerLines + "\n" + signedHeaders + "\n" +
                          std::string(payloadSha256);

    std::string day(amzDate.substr(0, 8));
    std::string credentialScope = day + "/" + scope.region + "/" + scope.service + "/aws4_request";
    std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + credentialScope + "\n" +
                         HexLower(Sha256(request));

    Wiped key;
    key.bytes.reserve(4 + secretKey.size());
    key.bytes.insert(key.bytes.end(), {'A', 'W', 'S', '4'});
    key.bytes.insert(key.bytes.end(), secretKey.begin(), secretKey.end());
    Wiped dateKey{HmacSha256(key.bytes, day)};
    Wiped regionKey{HmacSha256(dateKey.bytes, scope.region)};
    Wiped serviceKey{HmacSha256(regionKey.bytes, scope.service)};
    Wiped signingKey{HmacSha256(serviceKey.bytes, "aws4_request")};
    std::string signature = HexLower(HmacSha256(signingKey.bytes, toSign));

    return "AWS4-HMAC-SHA256 Credential=" + scope.accessKeyId + "/" + credentialScope +
           ",SignedHeaders=" + signedHeaders + ",Signature=" + signature;
}

}  // namespace ZRCLOUD

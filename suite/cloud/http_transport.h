// HTTP requests of the drivers. The transport sends one request and gives
// back the service's answer, whatever its status; a failure to reach the
// service at all raises kErrorNetwork. Request bodies are read from a
// source by position and answers of success stream into a sink, so a
// transfer holds no more than the transfer library's buffers in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/streams.h"

namespace ZRCLOUD {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;
    std::string scheme = "https";
    std::string host;       // host[:port]
    std::string path;       // already encoded, starting with '/'
    std::string query;      // already encoded, without '?'; may hold a SAS token, so it is never traced
    std::vector<HttpHeader> headers;
    const ByteSource* body = nullptr;
    std::uint64_t bodyOffset = 0;
    std::uint64_t bodySize = 0;
    // Adds the authorisation right before each attempt: the secret is
    // opened only then, and a retried request carries a fresh date.
    std::function<void(HttpRequest&)> authorize;

    std::string Url() const { return scheme + "://" + host + path + (query.empty() ? "" : "?" + query); }
};

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // names in lower case
    std::string body;                 // the body when no sink took it (errors, small XML answers)
    // The header's value, empty when absent.
    std::string Header(std::string_view name) const;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Sends the request; a success's body goes to `sink` when one is given.
    virtual HttpResponse Send(const HttpRequest& request, ByteSink* sink) = 0;
};

// The transport over libcurl: one connection kept open between requests.
std::unique_ptr<HttpTransport> CreateCurlTransport();

// The retry wrapper: sends again after a transient failure (a network
// failure that may pass, 5xx, throttling, a request time-out) with
// exponential back-off and full jitter, winding the sink back to where the
// attempt began. Refused credentials and other 4xx answers are given back at
// once.
std::unique_ptr<HttpTransport> CreateRetryingTransport(std::unique_ptr<HttpTransport> inner, RetryPolicy policy);

// True for an answer that another attempt may turn into a success.
bool IsTransientResponse(const HttpResponse& response);

}  // namespace ZRCLOUD

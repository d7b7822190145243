// Requests over libcurl. One easy handle per transport keeps its connection
// between requests. Bodies are fed from the source by position in the
// library's own buffer, and answers of success go straight to the sink.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "cloud/cloud_error.h"
#include "cloud/http_transport.h"
#include "std/trace.h"
#include "std/ascii.h"

namespace ZRCLOUD {
namespace {

constexpr size_t kMaxKeptBody = 64u << 20;  // a listing page is far smaller; anything above is refused

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void Add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

// The state of one transfer, seen by the callbacks.
struct Transfer {
    const HttpRequest* request = nullptr;
    ByteSink* sink = nullptr;
    HttpResponse response;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::exception_ptr failure;  // an error of the source or the sink, raised after the transfer
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const HttpRequest& r = *t->request;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * count, r.bodySize - t->sent));
    if (want == 0) return 0;
    try {
        size_t n = r.body->ReadAt(r.bodyOffset + t->sent, buffer, want);
        if (n == 0) ZRSTD::ThrowGeneral("The source ended before its size.");
        t->sent += n;
        return n;
    } catch (...) {
        t->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// The library rewinds a body when it must send the request again on a new
// connection (the kept one was closed by the peer meanwhile).
int SeekBody(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->request->bodySize)
        return CURL_SEEKFUNC_CANTSEEK;
    t->sent = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    try {
        if (t->sink && t->response.status >= 200 && t->response.status < 300) {
            t->sink->Write(data, n);
        } else {
            if (t->response.body.size() + n > kMaxKeptBody) ZRSTD::ThrowGeneral("The service's answer is too large.");
            t->response.body.append(data, n);
        }
        t->received += n;
        return n;
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after "100 Continue" or a redirect) starts the headers anew.
        t->response.headers.clear();
        size_t space = line.find(' ');
        t->response.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name = ZRSTD::AsciiLower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.push_back({std::move(name), std::string(value)});
    return size * count;
}

// Failures that can pass when tried again, as opposed to a wrong address or
// a certificate that does not verify.
bool TransientCurlCode(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

class CurlTransport : public HttpTransport {
public:
    CurlTransport() {
        GlobalInit();
        m_curl = curl_easy_init();
        if (!m_curl) throw std::bad_alloc();
    }
    ~CurlTransport() override { curl_easy_cleanup(m_curl); }

    HttpResponse Send(const HttpRequest& original, ByteSink* sink) override {
        HttpRequest request = original;
        if (request.authorize) request.authorize(request);
        auto start = std::chrono::steady_clock::now();

        Transfer t;
        t.request = &request;
        t.sink = sink;
        HeaderList headers;
        headers.Add("Expect:");  // no extra round trip before a body
        for (const auto& h : request.headers) headers.Add(h.name + ": " + h.value);
        // The authorisation header may carry a signature, and the query a
        // SAS token: the headers are copied into the library only, and
        // wiped from this copy as soon as the transfer is over.
        std::string url = request.Url();

        CURL* c = m_curl;
        curl_easy_reset(c);
        char errorText[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
        // A stalled transfer (under 1 KiB/s for a minute) counts as a time-out.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        if (request.method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (request.body || request.method == "PUT" || request.method == "POST") {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body ? request.bodySize : 0));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
            curl_easy_setopt(c, CURLOPT_READDATA, &t);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, SeekBody);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
            if (request.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method != "GET") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        CURLcode rc = curl_easy_perform(c);
        // Nothing of the request stays in the handle between transfers.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        for (auto& h : request.headers) std::fill(h.value.begin(), h.value.end(), '\0');
        std::fill(url.begin(), url.end(), '\0');

        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (t.failure) std::rethrow_exception(t.failure);
        if (rc != CURLE_OK) {
            std::string text = errorText[0] ? errorText : curl_easy_strerror(rc);
            ZRSTD::Trace(4, kModule, "{} {}{}: {} after {} ms", request.method, request.host, request.path, text, ms);
            ThrowCloudError(kErrorNetwork, {request.host, text, TransientCurlCode(rc) ? "transient" : "permanent"});
        }
        ZRSTD::Trace(5, kModule, "{} {}{} -> {} ({} bytes out, {} bytes in, {} ms)", request.method, request.host,
                     request.path, t.response.status, t.sent, t.received, ms);
        return std::move(t.response);
    }

private:
    CURL* m_curl;
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) return h.value;
    return {};
}

std::unique_ptr<HttpTransport> CreateCurlTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace ZRCLOUD

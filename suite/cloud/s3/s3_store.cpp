/*
 * Drives an S3 bucket over HTTP: MakeRequest builds each request with a signing callback that
 * dates and signs it with SigV4 when invoked, and Call sends it through the transport and turns
 * any non-2xx answer into a service error. Uploads go in one PUT or as a multipart upload, chosen
 * by the configured part size; the Multipart class starts the upload when constructed and aborts
 * it on destruction unless Complete ran. Streamed uploads either feed a PartStream whose sender
 * thread sends full parts, or, for an exact size within the single-PUT range, go through
 * SendProduced. Downloads take a HEAD first, then a GET bound to its ETag, and check size and ETag
 * either as one MD5 or as MD5s of parts, using the part size stored at upload as metadata.
 */
#include "cloud/s3/s3_store.h"

#include <ctime>
#include <optional>

#include "cloud/cloud_error.h"
#include "cloud/content_check.h"
#include "cloud/part_stream.h"
#include "cloud/produced_body.h"
#include "cloud/s3/sigv4.h"
#include "cloud/xml_reader.h"
#include "std/trace.h"
#include "std/time_text.h"

namespace ZRCLOUD {
namespace {

// The most parts one multipart upload may have; PartSizeFor grows the part size until an object
// fits within it.
constexpr unsigned kMaxParts = 10000;
// The part size an object was uploaded with, so a download can check the
// ETag of an object made of parts.
constexpr const char* kPartSizeHeader = "x-amz-meta-zr-part-size";

// The compact UTC timestamp SigV4 uses in x-amz-date, taken afresh each time a request is signed.
std::string AmzDate() { return ZRSTD::FormatNow("%Y%m%dT%H%M%SZ", ZRSTD::TimeZone::kUtc); }

// Strips one pair of enclosing quotes only when both ends carry one; any other text comes back
// unchanged.
std::string Unquote(std::string etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

// Only 32 lower-case hex digits count, so a multipart ETag such as "<md5>-3" or an upper-case one
// fails and is treated as not checkable as a whole.
bool IsMd5Hex(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// An empty size reads as 0; text stoull cannot parse becomes a service error.
std::uint64_t ParseSize(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoull(text);
    } catch (const std::exception&) {
        ThrowCloudError(kErrorService, {"200", "-", "an unreadable size '" + text + "'"});
    }
}

}  // namespace

S3Store::S3Store(S3Access access, S3Settings settings, std::unique_ptr<HttpTransport> transport)
    : m_access(std::move(access)), m_settings(std::move(settings)), m_transport(std::move(transport)) {
    // Settings are checked here, so every method may assume a bucket and both credentials are
    // present.
    if (m_access.bucket.empty()) ThrowCloudError(kErrorSettings, {"no bucket is named"});
    if (m_access.accessKeyId.empty() || m_access.secretKey.Empty())
        ThrowCloudError(kErrorSettings, {"the access key id and the secret key are both needed"});
    // Without an endpoint, the regional AWS address is built from the region.
    Endpoint e = ParseEndpoint(m_settings.endpoint.empty() ? "https://s3." + m_settings.region + ".amazonaws.com"
                                                            : m_settings.endpoint);
    m_scheme = e.scheme;
    // Path style puts the bucket in the path (host/bucket/key); otherwise it becomes part of the
    // host name (bucket.host/key), unencoded.
    if (m_settings.pathStyle) {
        m_host = e.host;
        m_basePath = e.path + "/" + UriEncode(m_access.bucket, false);
    } else {
        m_host = m_access.bucket + "." + e.host;
        m_basePath = e.path;
    }
}

HttpRequest S3Store::MakeRequest(const std::string& method, const std::string& key, QueryParams query,
                                 std::string payloadSha256) {
    HttpRequest r;
    r.method = method;
    r.scheme = m_scheme;
    r.host = m_host;
    r.path = m_basePath + "/" + UriEncode(key, true);
    r.query = CanonicalQuery(std::move(query));
    // The payload header is the body's hex SHA-256, the empty-body constant or the unsigned
    // marker; the signer reads it back below.
    r.headers.push_back({"x-amz-content-sha256", std::move(payloadSha256)});
    // The callback captures this store, which therefore must outlive the request; the headers
    // signed are the request's own plus host and x-amz-date, and only x-amz-date and Authorization
    // are added to the request itself.
    r.authorize = [this](HttpRequest& request) {
        std::string date = AmzDate();
        std::vector<HttpHeader> signedHeaders = request.headers;
        signedHeaders.push_back({"host", request.host});
        signedHeaders.push_back({"x-amz-date", date});
        std::string payload;
        for (const auto& h : request.headers)
            if (h.name == "x-amz-content-sha256") payload = h.value;
        SigV4Scope scope{m_access.accessKeyId, m_settings.region, "s3"};
        std::string authorization;
        // The secret is opened only for the signing call and wiped when it returns.
        m_access.secretKey.Use([&](std::string_view secret) {
            authorization = SignV4(request.method, request.path, request.query, signedHeaders, payload, date, scope, secret);
        });
        request.headers.push_back({"x-amz-date", date});
        request.headers.push_back({"Authorization", std::move(authorization)});
    };
    return r;
}

HttpResponse S3Store::Call(HttpRequest request, const std::string& key, ByteSink* sink) {
    HttpResponse response = m_transport->Send(request, sink);
    if (response.status >= 200 && response.status < 300) return response;
    std::string code = XmlText(response.body, "Code");
    std::string text = XmlText(response.body, "Message");
    // A HEAD answer has no body, so a bare 404 gets a code from whether a key was named: an empty
    // key means the request was about the bucket.
    if (code.empty() && response.status == 404) code = key.empty() ? "NoSuchBucket" : "NoSuchKey";
    if (text.empty()) text = "no further text";
    ThrowServiceError(response.status, code, text, m_access.bucket, key);
}

void S3Store::Check() {
    // A one-key listing: any failure of access, bucket or credentials surfaces as Call's error.
    HttpRequest r = MakeRequest("GET", "", {{"list-type", "2"}, {"max-keys", "1"}}, kEmptyPayloadSha256);
    Call(std::move(r), "");
}

Listing S3Store::List(const std::string& prefix, char delimiter) {
    Listing listing;
    std::string token;
    for (;;) {
        QueryParams query{{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(m_settings.listPageSize)}};
        if (delimiter) query.emplace_back("delimiter", std::string(1, delimiter));
        if (!token.empty()) query.emplace_back("continuation-token", token);
        HttpResponse response = Call(MakeRequest("GET", "", std::move(query), kEmptyPayloadSha256), "");
        for (auto contents : XmlElements(response.body, "Contents"))
            listing.objects.push_back({XmlText(contents, "Key"), ParseSize(XmlText(contents, "Size"))});
        for (auto common : XmlElements(response.body, "CommonPrefixes"))
            listing.folders.push_back(XmlText(common, "Prefix"));
        // Pages continue only while IsTruncated is exactly "true".
        if (XmlText(response.body, "IsTruncated") != "true") break;
        std::string next = XmlText(response.body, "NextContinuationToken");
        // A missing or repeated token would loop forever, so it is raised as a service error
        // instead.
        if (next.empty() || next == token)
            ThrowCloudError(kErrorService, {std::to_string(response.status), "-", "a truncated listing without a way on"});
        token = std::move(next);
    }
    return listing;
}

void S3Store::Put(const std::string& key, const ByteSource& source) {
    // An object of exactly partSize bytes still goes in one PUT; one byte more makes it multipart.
    if (source.Size() <= m_settings.partSize) PutSingle(key, source);
    else PutMultipart(key, source);
}

void S3Store::PutSingle(const std::string& key, const ByteSource& source) {
    Digest sha(Digest::kSha256), md5(Digest::kMd5);
    // The source is read twice: once here for its digests, once by the transport to send it.
    DigestRange(source, 0, source.Size(), &sha, &md5);
    Bytes md5Bytes = md5.Finish();
    HttpRequest r = MakeRequest("PUT", key, {}, HexLower(sha.Finish()));
    // Content-MD5 lets the service reject bytes that changed on the way.
    r.headers.push_back({"Content-MD5", Base64(md5Bytes)});
    r.body = &source;
    r.bodySize = source.Size();
    HttpResponse response = Call(std::move(r), key);
    std::string etag = Unquote(response.Header("etag"));
    // An ETag that is an MD5 must be ours; the service also checked Content-MD5.
    if (IsMd5Hex(etag) && etag != HexLower(md5Bytes))
        ThrowCloudError(kErrorIntegrity, {key, "the service stored other bytes than were sent"});
}

// One multipart upload: started when it is made, aborted when it goes
// without having been completed, so a failure leaves no parts behind.
class S3Store::Multipart {
public:
    Multipart(S3Store& store, const std::string& key, std::uint64_t partSize) : m_store(store), m_key(key) {
        // The part size travels as object metadata, which Get reads back to check a multipart
        // ETag.
        HttpRequest start = store.MakeRequest("POST", key, {{"uploads", ""}}, kEmptyPayloadSha256);
        start.headers.push_back({kPartSizeHeader, std::to_string(partSize)});
        // Call already throws on a failed status; a success without an UploadId is raised here.
        m_uploadId = XmlText(store.Call(std::move(start), key).body, "UploadId");
        if (m_uploadId.empty()) ThrowCloudError(kErrorService, {"200", "-", "no upload id for '" + key + "'"});
    }
    ~Multipart() {
        // Abort swallows its own failures, so this destructor never throws during unwinding.
        if (!m_completed) m_store.Abort(m_key, m_uploadId);
    }
    Multipart(const Multipart&) = delete;
    Multipart& operator=(const Multipart&) = delete;

    // Sends the part, read from `source` at its offset.
    void Send(const PartDigester::Part& part, const ByteSource& source) {
        HttpRequest r = m_store.MakeRequest(
            "PUT", m_key, {{"partNumber", std::to_string(part.number)}, {"uploadId", m_uploadId}}, HexLower(part.sha256));
        r.headers.push_back({"Content-MD5", Base64(part.md5)});
        r.body = &source;
        r.bodyOffset = part.offset;
        r.bodySize = part.length;
        std::string etag = Unquote(m_store.Call(std::move(r), m_key).Header("etag"));
        // Each part's ETag must be its own MD5 in hex; anything else means the part arrived
        // changed.
        if (etag != HexLower(part.md5))
            ThrowCloudError(kErrorIntegrity, {m_key, "part " + std::to_string(part.number) + " arrived altered"});
        // The raw MD5s are digested in part order, which is how the service forms the final ETag:
        // parts with digests a and b give MD5(a‖b) followed by "-2".
        m_partsMd5.Update(part.md5.data(), part.md5.size());
        m_partList += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>\"" + etag +
                      "\"</ETag></Part>";
        // The last part number stands in for the count, which holds because parts are sent from 1
        // in order.
        m_parts = part.number;
    }

    // Assembles the parts sent; `wholeMd5` is the MD5 of all their bytes.
    void Complete(const Bytes& wholeMd5) {
        // The whole object's ETag is the MD5 of the parts' MD5s and their
        // count; some services give the MD5 of the whole object instead.
        const std::string expectedParts = HexLower(m_partsMd5.Finish()) + "-" + std::to_string(m_parts);
        const std::string expectedWhole = HexLower(wholeMd5);

        StringSource body("<CompleteMultipartUpload>" + m_partList + "</CompleteMultipartUpload>");
        Digest bodySha(Digest::kSha256);
        // The completion body is small and known, so its SHA-256 is signed like any other payload.
        DigestRange(body, 0, body.Size(), &bodySha);
        HttpRequest done = m_store.MakeRequest("POST", m_key, {{"uploadId", m_uploadId}}, HexLower(bodySha.Finish()));
        done.body = &body;
        done.bodySize = body.Size();
        std::string etag;
        try {
            HttpResponse response = m_store.Call(std::move(done), m_key);
            // The service may report a failure inside a success.
            if (!XmlElements(response.body, "Error").empty())
                ThrowServiceError(500, XmlText(response.body, "Code"), XmlText(response.body, "Message"),
                                  m_store.m_access.bucket, m_key);
            etag = Unquote(XmlText(response.body, "ETag"));
        } catch (const ZRSTD::Error&) {
            // A completion sent again after its answer was lost finds the
            // upload gone ("NoSuchUpload", or worse from simpler services):
            // the object, when it carries exactly this upload's checksum,
            // shows that the first completion took effect.
            std::optional<std::string> stored;
            // A failing HEAD leaves `stored` empty, so the completion's own error is rethrown
            // below.
            try {
                stored = Unquote(
                    m_store.Call(m_store.MakeRequest("HEAD", m_key, {}, kEmptyPayloadSha256), m_key).Header("etag"));
            } catch (...) {
            }
            if (!stored || (*stored != expectedParts && *stored != expectedWhole)) throw;
            ZRSTD::Trace(4, kModule, "The completion of '{}' failed, but the object holds this upload", m_key);
            etag = *stored;
        }
        // Marked complete before the comparison, so the destructor does not abort an upload the
        // service has already assembled; a mismatch goes to DiscardAltered.
        m_completed = true;
        if (etag != expectedParts && etag != expectedWhole)
            DiscardAltered(m_store, m_key, "the assembled object does not match the parts sent");
    }

private:
    S3Store& m_store;
    std::string m_key;
    std::string m_uploadId;
    Digest m_partsMd5{Digest::kMd5};
    std::string m_partList;
    unsigned m_parts = 0;
    bool m_completed = false;
};

// Doubles until the part count fits: 100 GiB in 8 MiB parts needs 12800 parts, more than 10000, so
// 16 MiB parts (6400) are used.
std::uint64_t S3Store::PartSizeFor(std::uint64_t size) const {
    std::uint64_t partSize = m_settings.partSize;
    while ((size + partSize - 1) / partSize > kMaxParts) partSize *= 2;
    return partSize;
}

void S3Store::PutMultipart(const std::string& key, const ByteSource& source) {
    const std::uint64_t partSize = PartSizeFor(source.Size());
    // If a part fails, this upload's destructor aborts it while the exception leaves.
    Multipart upload(*this, key, partSize);
    PartDigester digester(source, partSize, true);
    PartDigester::Part part;
    while (digester.Next(part)) upload.Send(part, source);
    upload.Complete(digester.WholeMd5());
}

void S3Store::PutStreamed(const std::string& key, std::uint64_t sizeBound,
                          const std::function<void(ByteSink&)>& produce) {
    const std::uint64_t partSize = PartSizeFor(sizeBound);
    // Started with the first full part; a small object goes up whole.
    std::optional<Multipart> upload;
    // Runs on PartStream's sender thread for full parts and on this thread for the last one, after
    // Finish has waited for the sender.
    auto send = [&](const PartDigester::Part& part, const StringSource& bytes) {
        if (part.number > kMaxParts)
            ThrowCloudError(kErrorService, {"-", "-", "'" + key + "' grew beyond the size it was announced with"});
        // The multipart upload starts only with the first full part, so an object smaller than a
        // part never opens one.
        if (!upload) upload.emplace(*this, key, partSize);
        upload->Send(part, bytes);
    };
    // Declared after `upload`, so it is destroyed first: its destructor waits for the sender
    // before the upload can be aborted.
    PartStream parts(key, partSize, true, send);
    produce(parts);
    PartDigester::Part lastPart;
    std::string last = parts.Finish(lastPart);
    // No part was sent, so `last` holds the whole object and goes up in one PUT.
    if (parts.PartsSent() == 0) return PutSingle(key, StringSource(std::move(last)));
    send(lastPart, StringSource(std::move(last)));
    upload->Complete(parts.WholeMd5());
}

// The body cannot be digested before it is sent, so the signature covers
// the headers only; the MD5 of the bytes sent is checked against the ETag
// (an object put in one request has its MD5 as ETag).
void S3Store::PutStreamedExact(const std::string& key, std::uint64_t size,
                               const std::function<void(ByteSink&)>& produce) {
    // Sizes up to a part, and sizes above the single-PUT limit, take the part-buffered path; only
    // the range between goes as one streamed request.
    if (size <= m_settings.partSize || size > m_settings.singlePutLimit) return PutStreamed(key, size, produce);
    // The signature cannot cover the body, hence kUnsignedPayload; `call` runs on SendProduced's
    // own thread.
    ProducedAnswer answer = SendProduced(MakeRequest("PUT", key, {}, kUnsignedPayload), size, key, produce,
                                         [&](HttpRequest r) { return Call(std::move(r), key); });
    const std::string etag = Unquote(answer.response.Header("etag"));
    if (!IsMd5Hex(etag)) {
        ZRSTD::Trace(4, kModule, "'{}' has no checksum this driver can check (ETag '{}')", key, etag);
    } else if (etag != HexLower(answer.md5)) {
        DiscardAltered(*this, key, "the service stored other bytes than were sent");
    }
}

void S3Store::Abort(const std::string& key, const std::string& uploadId) noexcept {
    try {
        // Called from Multipart's destructor, so failures are only reported and the parts are left
        // to the service.
        Call(MakeRequest("DELETE", key, {{"uploadId", uploadId}}, kEmptyPayloadSha256), key);
        ZRSTD::Trace(4, kModule, "Multipart upload of '{}' aborted", key);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "S3Store::Abort");
    }
}

std::uint64_t S3Store::Get(const std::string& key, ByteSink& sink) {
    // The head says how to check the content; the download asks for exactly
    // that version of the object.
    HttpResponse head = Call(MakeRequest("HEAD", key, {}, kEmptyPayloadSha256), key);
    std::string etag = Unquote(head.Header("etag"));
    // An ETag "<md5>-<parts>" is checked part by part; a plain MD5 as a whole.
    const bool byParts = etag.find('-') != std::string::npos;
    // An object without the part-size metadata gets 0 here, and a dashed ETag then falls through
    // to the trace below, unchecked.
    std::uint64_t partSize = byParts ? ParseSize(head.Header(kPartSizeHeader)) : 0;
    DigestingSink digesting(sink, partSize);
    HttpRequest r = MakeRequest("GET", key, {}, kEmptyPayloadSha256);
    // If-Match binds the GET to the version the HEAD saw, so an object replaced in between fails
    // rather than mixing.
    r.headers.push_back({"If-Match", "\"" + etag + "\""});
    // Passing the sink lets a retrying transport wind it back to where each attempt began.
    Call(std::move(r), key, &digesting);
    std::uint64_t size = digesting.Position();
    if (size != ParseSize(head.Header("content-length")))
        ThrowCloudError(kErrorIntegrity, {key, "the download's size differs from the object's"});
    unsigned parts = 0;
    std::string md5 = HexLower(digesting.Finish(parts));
    if (byParts && partSize != 0) {
        // The parts' digest and count are joined the way the service writes a multipart ETag.
        if (etag != md5 + "-" + std::to_string(parts))
            ThrowCloudError(kErrorIntegrity, {key, "the downloaded parts do not match the object's checksum"});
    } else if (IsMd5Hex(etag)) {
        if (etag != md5) ThrowCloudError(kErrorIntegrity, {key, "the download does not match the object's checksum"});
    } else {
        ZRSTD::Trace(4, kModule, "'{}' has no checksum this driver can check (ETag '{}')", key, etag);
    }
    return size;
}

std::optional<ObjectInfo> S3Store::Head(const std::string& key) {
    try {
        HttpResponse head = Call(MakeRequest("HEAD", key, {}, kEmptyPayloadSha256), key);
        return ObjectInfo{key, ParseSize(head.Header("content-length"))};
    } catch (const ZRSTD::Error& err) {
        // Only this module's no-object error means absent; every other failure propagates.
        if (err.Module() == kModule && err.Code() == kErrorNoObject) return std::nullopt;
        throw;
    }
}

void S3Store::Delete(const std::string& key) {
    try {
        Call(MakeRequest("DELETE", key, {}, kEmptyPayloadSha256), key);
    } catch (const ZRSTD::Error& err) {
        // A key already gone is not an error, so deleting twice succeeds.
        if (err.Module() != kModule || err.Code() != kErrorNoObject) throw;
    }
}

}  // namespace ZRCLOUD

/*
 * Stores, lists, fetches and deletes blobs in one Azure Blob Storage container over an HTTP
 * transport. Each operation builds its request with MakeRequest, which leaves authorization to a
 * callback that adds a date and then either a SAS token or a Shared Key signature. Call then turns
 * every status outside 200–299 into a service error. Uploads up to one block go in a single PUT
 * checked by MD5. Larger ones are split into blocks by the nested Blocks class, which commits the
 * block list and then verifies the committed blob's size and MD5 with a HEAD. Downloads pin the
 * blob's etag and check the received bytes' size and MD5.
 */
#include "cloud/azure/azure_store.h"

#include <ctime>

#include "cloud/azure/shared_key.h"
#include "cloud/cloud_error.h"
#include "cloud/content_check.h"
#include "cloud/part_stream.h"
#include "cloud/produced_body.h"
#include "cloud/xml_reader.h"
#include "std/trace.h"
#include "std/time_text.h"

namespace ZRCLOUD {
namespace {

// Sent as the x-ms-version header on every request.
constexpr const char* kApiVersion = "2021-08-06";
// Limits a blob's block count: Blocks::Send refuses numbers above it, and BlockSizeFor grows the
// block size until a blob fits within it.
constexpr unsigned kMaxBlocks = 50000;

std::string HttpDate() { return ZRSTD::FormatNow("%a, %d %b %Y %H:%M:%S GMT", ZRSTD::TimeZone::kUtc); }

// Empty text, such as an absent header, counts as 0; text that stoull rejects becomes a service
// error rather than escaping as a standard exception.
std::uint64_t ParseSize(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoull(text);
    } catch (const std::exception&) {
        ThrowCloudError(kErrorService, {"200", "-", "an unreadable size '" + text + "'"});
    }
}

// Block ids must all have the same length within a blob.
std::string BlockId(unsigned n) {
    // Adding 1000000 keeps the digit count fixed for every n below 9000000: n=1 gives
    // "zrblock-1000001" and n=50000 gives "zrblock-1050000", both of the same length. The id is
    // then Base64-encoded.
    std::string id = "zrblock-" + std::to_string(1000000 + n);
    return Base64({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
}

}  // namespace

// Refuses incomplete settings up front: both names are needed, the account may hold only
// lower-case letters and digits, and at least one credential must be present. Without a configured
// endpoint, one is built from the account name.
AzureStore::AzureStore(AzureAccess access, AzureSettings settings, std::unique_ptr<HttpTransport> transport)
    : m_access(std::move(access)), m_settings(std::move(settings)), m_transport(std::move(transport)) {
    if (m_access.account.empty() || m_access.container.empty())
        ThrowCloudError(kErrorSettings, {"the storage account and the container are both needed"});
    if (m_access.account.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
        ThrowCloudError(kErrorSettings, {"a storage account name has only lower-case letters and digits"});
    if (m_access.accountKey.Empty() && m_access.sasToken.Empty())
        ThrowCloudError(kErrorSettings, {"neither an account key nor a SAS token is given"});
    m_endpoint = ParseEndpoint(m_settings.endpoint.empty() ? "https://" + m_access.account + ".blob.core.windows.net"
                                                            : m_settings.endpoint);
}

// An empty key addresses the container itself, for container-level calls such as listing and
// creation.
HttpRequest AzureStore::MakeRequest(const std::string& method, const std::string& key, QueryParams query) {
    HttpRequest r;
    r.method = method;
    r.scheme = m_endpoint.scheme;
    r.host = m_endpoint.host;
    r.path = m_endpoint.path + "/" + UriEncode(m_access.container, false) + (key.empty() ? "" : "/" + UriEncode(key, true));
    r.query = CanonicalQuery(std::move(query));
    r.headers.push_back({"x-ms-version", kApiVersion});
    // The callback keeps a pointer to this store, so a request must not outlive it. The date
    // header is added before signing so that the signature covers it.
    r.authorize = [this](HttpRequest& request) {
        request.headers.push_back({"x-ms-date", HttpDate()});
        if (m_access.accountKey.Empty()) {
            // The token is appended only to this attempt's copy of the request.
            m_access.sasToken.Use([&](std::string_view sas) {
                // A token given with its leading '?' is joined to any existing query with '&'
                // instead.
                if (!sas.empty() && sas.front() == '?') sas.remove_prefix(1);
                request.query += (request.query.empty() ? "" : "&") + std::string(sas);
            });
            return;
        }
        std::string authorization;
        m_access.accountKey.Use([&](std::string_view key) {
            // The signature covers the method, account, path, query and headers, with a body size
            // of 0 when there is no body.
            authorization = SignSharedKey(request.method, m_access.account, request.path, request.query, request.headers,
                                          request.body ? request.bodySize : 0, key);
        });
        request.headers.push_back({"Authorization", std::move(authorization)});
    };
    return r;
}

// When `sink` is given, the transport writes the response body into it.
HttpResponse AzureStore::Call(HttpRequest request, const std::string& key, ByteSink* sink) {
    HttpResponse response = m_transport->Send(request, sink);
    if (response.status >= 200 && response.status < 300) return response;
    // The error code comes from the x-ms-error-code header, or else from the Code element of the
    // XML body.
    std::string code = response.Header("x-ms-error-code");
    if (code.empty()) code = XmlText(response.body, "Code");
    std::string text = XmlText(response.body, "Message");
    // The service's text ends with its request id and time on extra lines.
    if (size_t line = text.find('\n'); line != std::string::npos) text.resize(line);
    if (text.empty()) text = "no further text";
    ThrowServiceError(response.status, code, text, m_access.container, key);
}

// Lists at most one blob, which exercises the credentials, endpoint and container with the
// smallest answer.
void AzureStore::Check() {
    Call(MakeRequest("GET", "", {{"restype", "container"}, {"comp", "list"}, {"maxresults", "1"}}), "");
}

void AzureStore::CreateContainer() {
    try {
        Call(MakeRequest("PUT", "", {{"restype", "container"}}), "");
    } catch (const ZRSTD::Error& err) {
        // A 409 is taken to mean the container already exists; any other error propagates.
        if (StatusOf(err) != 409) throw;
    }
}

Listing AzureStore::List(const std::string& prefix, char delimiter) {
    Listing listing;
    std::string marker;
    // Pages through the listing, passing each page's NextMarker as the next request's marker, and
    // stops at a page without one.
    for (;;) {
        QueryParams query{{"restype", "container"},
                          {"comp", "list"},
                          {"prefix", prefix},
                          {"maxresults", std::to_string(m_settings.listPageSize)}};
        // With a delimiter, names sharing a prefix up to it come back as BlobPrefix entries and
        // are collected as folders.
        if (delimiter) query.emplace_back("delimiter", std::string(1, delimiter));
        if (!marker.empty()) query.emplace_back("marker", marker);
        HttpResponse response = Call(MakeRequest("GET", "", std::move(query)), "");
        for (auto blob : XmlElements(response.body, "Blob"))
            listing.objects.push_back({XmlText(blob, "Name"), ParseSize(XmlText(blob, "Content-Length"))});
        for (auto folder : XmlElements(response.body, "BlobPrefix")) listing.folders.push_back(XmlText(folder, "Name"));
        std::string next = XmlText(response.body, "NextMarker");
        if (next.empty()) break;
        // A marker that repeats would loop forever, so it is raised as a service error.
        if (next == marker)
            ThrowCloudError(kErrorService, {std::to_string(response.status), "-", "a listing that does not move on"});
        marker = std::move(next);
    }
    return listing;
}

void AzureStore::Put(const std::string& key, const ByteSource& source) {
    // Reads the source twice: once to compute the MD5, then again while sending it. The service
    // checks the bytes against Content-MD5.
    if (source.Size() > m_settings.blockSize) return PutBlocks(key, source);
    Digest md5(Digest::kMd5);
    DigestRange(source, 0, source.Size(), &md5);
    std::string md5Text = Base64(md5.Finish());
    HttpRequest r = MakeRequest("PUT", key, {});
    r.headers.push_back({"x-ms-blob-type", "BlockBlob"});
    r.headers.push_back({"Content-MD5", md5Text});
    r.body = &source;
    r.bodySize = source.Size();
    HttpResponse response = Call(std::move(r), key);
    std::string stored = response.Header("content-md5");
    // The returned MD5 is compared only when the service sends one.
    if (!stored.empty() && stored != md5Text)
        ThrowCloudError(kErrorIntegrity, {key, "the service stored other bytes than were sent"});
}

// The blocks of one blob, sent one by one and committed at the end.
// Blocks that are never committed stay invisible and the service drops
// them after a week, so a failed upload leaves no blob behind.
class AzureStore::Blocks {
public:
    // m_list collects the ids in send order for Commit's block list, and m_size totals the bytes
    // sent.
    Blocks(AzureStore& store, const std::string& key) : m_store(store), m_key(key) {}

    void Send(unsigned number, const ByteSource& source, std::uint64_t offset, std::uint64_t length, const Bytes& md5) {
        // Reached when a streamed producer writes more than the bound its block size was chosen
        // for.
        if (number > kMaxBlocks)
            ThrowCloudError(kErrorService, {"-", "-", "'" + m_key + "' grew beyond the size it was announced with"});
        std::string id = BlockId(number);
        HttpRequest r = m_store.MakeRequest("PUT", m_key, {{"comp", "block"}, {"blockid", id}});
        r.headers.push_back({"Content-MD5", Base64(md5)});
        r.body = &source;
        r.bodyOffset = offset;
        r.bodySize = length;
        m_store.Call(std::move(r), m_key);
        m_list += "<Latest>" + id + "</Latest>";
        m_size += length;
    }

    // Commits the blocks sent; `wholeMd5` is the MD5 of all their bytes.
    void Commit(const Bytes& wholeMd5) {
        const std::string whole = Base64(wholeMd5);
        StringSource body("<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>" + m_list + "</BlockList>");
        Digest bodyMd5(Digest::kMd5);
        DigestRange(body, 0, body.Size(), &bodyMd5);
        // The request's Content-MD5 covers the XML body, while x-ms-blob-content-md5 records the
        // whole blob's MD5 as its stored checksum.
        HttpRequest commit = m_store.MakeRequest("PUT", m_key, {{"comp", "blocklist"}});
        commit.headers.push_back({"Content-MD5", Base64(bodyMd5.Finish())});
        commit.headers.push_back({"x-ms-blob-content-md5", whole});
        commit.body = &body;
        commit.bodySize = body.Size();
        m_store.Call(std::move(commit), m_key);

        // A blob whose size or MD5 differs from what was sent is deleted before the error is
        // raised. A failure to delete it is only logged, so the integrity error is still the one
        // that surfaces.
        HttpResponse head = m_store.Call(m_store.MakeRequest("HEAD", m_key, {}), m_key);
        if (ParseSize(head.Header("content-length")) != m_size || head.Header("content-md5") != whole) {
            try {
                m_store.Delete(m_key);
            } catch (...) {
                ZRSTD::SayCurrentFailure(1, kModule, "AzureStore::Blocks::Commit");
            }
            ThrowCloudError(kErrorIntegrity, {m_key, "the committed blob does not match the blocks sent"});
        }
    }

private:
    AzureStore& m_store;
    std::string m_key;
    std::string m_list;
    std::uint64_t m_size = 0;
};

// Doubles the block size until the block count fits: with blockSize 8 MiB and a 1 TiB blob, 131072
// blocks becomes 65536, then 32768, so 32 MiB is returned. A size of 0 keeps blockSize.
std::uint64_t AzureStore::BlockSizeFor(std::uint64_t size) const {
    std::uint64_t blockSize = m_settings.blockSize;
    while ((size + blockSize - 1) / blockSize > kMaxBlocks) blockSize *= 2;
    return blockSize;
}

void AzureStore::PutBlocks(const std::string& key, const ByteSource& source) {
    Blocks blocks(*this, key);
    // Splits the source into blocks, each with its own MD5, while also building the MD5 of the
    // whole.
    PartDigester digester(source, BlockSizeFor(source.Size()), false);
    PartDigester::Part block;
    while (digester.Next(block)) blocks.Send(block.number, source, block.offset, block.length, block.md5);
    blocks.Commit(digester.WholeMd5());
}

void AzureStore::PutStreamed(const std::string& key, std::uint64_t sizeBound,
                             const std::function<void(ByteSink&)>& produce) {
    Blocks blocks(*this, key);
    // PartStream calls `send` for each full block as `produce` writes. Finish returns the
    // remainder, which is sent here as the last block.
    auto send = [&](const PartDigester::Part& block, const StringSource& bytes) {
        blocks.Send(block.number, bytes, 0, bytes.Size(), block.md5);
    };
    PartStream parts(key, BlockSizeFor(sizeBound), false, send);
    produce(parts);
    PartDigester::Part lastBlock;
    std::string last = parts.Finish(lastBlock);
    // A blob no larger than a block goes up in one request.
    if (parts.PartsSent() == 0) return Put(key, StringSource(std::move(last)));
    send(lastBlock, StringSource(std::move(last)));
    blocks.Commit(parts.WholeMd5());
}

// Shared Key does not sign the body, so the request is signed as any other;
// the service gives back the MD5 it took of the bytes.
void AzureStore::PutStreamedExact(const std::string& key, std::uint64_t size,
                                  const std::function<void(ByteSink&)>& produce) {
    // Sizes up to one block, or above singlePutLimit, take the block path. Sizes between them go
    // in one PUT whose body is produced while it is sent, and SendProduced returns the MD5 of the
    // produced bytes.
    if (size <= m_settings.blockSize || size > m_settings.singlePutLimit) return PutStreamed(key, size, produce);
    HttpRequest r = MakeRequest("PUT", key, {});
    r.headers.push_back({"x-ms-blob-type", "BlockBlob"});
    ProducedAnswer answer =
        SendProduced(std::move(r), size, key, produce, [&](HttpRequest request) { return Call(std::move(request), key); });
    const std::string stored = answer.response.Header("content-md5");
    if (stored.empty()) {
        ZRSTD::Trace(4, kModule, "'{}' has no checksum to check", key);
    } else if (stored != Base64(answer.md5)) {
        // A mismatch is passed to DiscardAltered, which receives the store and the key.
        DiscardAltered(*this, key, "the service stored other bytes than were sent");
    }
}

std::uint64_t AzureStore::Get(const std::string& key, ByteSink& sink) {
    // Every attempt asks for the version the head saw: a download started
    // again after the blob was replaced is refused rather than continued
    // with the new blob's bytes.
    const std::string etag = Call(MakeRequest("HEAD", key, {}), key).Header("etag");
    // Counts and digests the bytes on their way to `sink`, so the checks need no second read.
    DigestingSink digesting(sink);
    HttpRequest r = MakeRequest("GET", key, {});
    if (!etag.empty()) r.headers.push_back({"If-Match", etag});
    HttpResponse response = Call(std::move(r), key, &digesting);
    std::uint64_t size = digesting.Position();
    std::string length = response.Header("content-length");
    // Checked only when the response carries a length.
    if (!length.empty() && ParseSize(length) != size)
        ThrowCloudError(kErrorIntegrity, {key, "the download's size differs from the blob's"});
    std::string md5 = response.Header("content-md5");
    if (md5.empty()) ZRSTD::Trace(4, kModule, "'{}' has no checksum to check", key);
    else if (unsigned parts = 0; md5 != Base64(digesting.Finish(parts)))
        ThrowCloudError(kErrorIntegrity, {key, "the download does not match the blob's checksum"});
    return size;
}

std::optional<ObjectInfo> AzureStore::Head(const std::string& key) {
    try {
        HttpResponse head = Call(MakeRequest("HEAD", key, {}), key);
        return ObjectInfo{key, ParseSize(head.Header("content-length"))};
    } catch (const ZRSTD::Error& err) {
        // A missing blob from this module becomes an empty result; every other error propagates.
        if (err.Module() == kModule && err.Code() == kErrorNoObject) return std::nullopt;
        throw;
    }
}

void AzureStore::Delete(const std::string& key) {
    try {
        Call(MakeRequest("DELETE", key, {}), key);
    } catch (const ZRSTD::Error& err) {
        // A blob that is already gone counts as deleted, so deleting twice does not fail.
        if (err.Module() != kModule || err.Code() != kErrorNoObject) throw;
    }
}

}  // namespace ZRCLOUD

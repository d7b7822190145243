// The S3 driver: the object-store interface over S3's REST protocol with
// Signature Version 4. Objects up to the part size go up in one request;
// larger ones as a multipart upload whose parts are read from the source
// one by one (or, streamed, sent as they are produced), and which is
// aborted when it fails.
#pragma once

#include <memory>
#include <string>

#include "cloud/cloud_settings.h"
#include "cloud/http_transport.h"
#include "cloud/object_store.h"
#include "cloud/protected_secret.h"
#include "cloud/uri.h"

namespace ZRCLOUD {

struct S3Access {
    std::string bucket;
    std::string accessKeyId;
    ProtectedSecret secretKey;
};

class S3Store : public ObjectStore {
public:
    S3Store(S3Access access, S3Settings settings, std::unique_ptr<HttpTransport> transport);

    void Check() override;
    Listing List(const std::string& prefix, char delimiter = 0) override;
    void Put(const std::string& key, const ByteSource& source) override;
    void PutStreamed(const std::string& key, std::uint64_t sizeBound,
                     const std::function<void(ByteSink&)>& produce) override;
    void PutStreamedExact(const std::string& key, std::uint64_t size,
                          const std::function<void(ByteSink&)>& produce) override;
    std::uint64_t Get(const std::string& key, ByteSink& sink) override;
    std::optional<ObjectInfo> Head(const std::string& key) override;
    void Delete(const std::string& key) override;

private:
    HttpRequest MakeRequest(const std::string& method, const std::string& key, QueryParams query,
                            std::string payloadSha256);
    // Sends and raises the service's error for any answer but a success.
    HttpResponse Call(HttpRequest request, const std::string& key, ByteSink* sink = nullptr);
    void PutSingle(const std::string& key, const ByteSource& source);
    void PutMultipart(const std::string& key, const ByteSource& source);
    // The part size for an object of `size` bytes: the setting, doubled
    // until the service's limit on the number of parts allows it.
    std::uint64_t PartSizeFor(std::uint64_t size) const;
    class Multipart;
    void Abort(const std::string& key, const std::string& uploadId) noexcept;

    S3Access m_access;
    S3Settings m_settings;
    std::unique_ptr<HttpTransport> m_transport;
    std::string m_scheme, m_host, m_basePath;  // where the bucket's keys live
};

}  // namespace ZRCLOUD

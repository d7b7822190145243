// The Azure Blob driver: the object-store interface over the Blob service's
// REST protocol, authorised with the account key (Shared Key) or, when no
// key is given, a SAS token. Blobs up to the block size go up in one
// request; larger ones as blocks (Put Block) committed at the end (Put
// Block List), each block read from the source when it is sent, or,
// streamed, sent as it is produced.
#pragma once

#include <memory>
#include <string>

#include "cloud/cloud_settings.h"
#include "cloud/http_transport.h"
#include "cloud/object_store.h"
#include "cloud/protected_secret.h"
#include "cloud/uri.h"

namespace ZRCLOUD {

struct AzureAccess {
    std::string account;
    std::string container;
    ProtectedSecret accountKey;  // base64 text, as the portal shows it
    ProtectedSecret sasToken;    // used when there is no account key ("sv=...&sig=...")
};

class AzureStore : public ObjectStore {
public:
    AzureStore(AzureAccess access, AzureSettings settings, std::unique_ptr<HttpTransport> transport);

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

    // Creates the container; one that exists already is fine. (Provisioning
    // and tests: a backup expects its container to exist.)
    void CreateContainer();

private:
    HttpRequest MakeRequest(const std::string& method, const std::string& key, QueryParams query);
    HttpResponse Call(HttpRequest request, const std::string& key, ByteSink* sink = nullptr);
    void PutBlocks(const std::string& key, const ByteSource& source);
    // The block size for a blob of `size` bytes: the setting, doubled until
    // the service's limit on the number of blocks allows it.
    std::uint64_t BlockSizeFor(std::uint64_t size) const;
    class Blocks;

    AzureAccess m_access;
    AzureSettings m_settings;
    std::unique_ptr<HttpTransport> m_transport;
    Endpoint m_endpoint;
};

}  // namespace ZRCLOUD

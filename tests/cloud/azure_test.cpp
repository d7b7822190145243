// What the Azure driver does beyond the conformance suite: authorisation
// by a SAS token when no account key is given.
#include <gtest/gtest.h>

#include "cloud/azure/azure_store.h"
#include "cloud/cloud_error.h"
#include "cloud/digest.h"
#include "cloud/uri.h"
#include "support/cloud_peers.h"

namespace {

using namespace ZRCLOUD;

// An account SAS for the Blob service, signed with the account key.
std::string AccountSas(const std::string& account, const std::string& key, const std::string& permissions) {
    const std::string version = "2021-08-06", expiry = "2099-01-01T00:00:00Z";
    // Newline-joined fields, the empty ones being unset fields. Each value must match the query
    // string built below byte for byte, or the signature will not verify.
    std::string toSign = account + "\n" + permissions + "\nb\nsco\n\n" + expiry + "\n\nhttps,http\n" + version + "\n\n";
    Bytes k;
    // The account key is base64; its decoded bytes are the HMAC key. A bad key fails the test but
    // still returns a token.
    EXPECT_TRUE(FromBase64(key, k));
    std::string sig = Base64(HmacSha256(k, toSign));
    // Expiry and signature are URI-encoded, as the base64 signature may hold '+', '/' and '='.
    return "sv=" + version + "&ss=b&srt=sco&sp=" + permissions + "&se=" + UriEncode(expiry, false) +
           "&spr=https,http&sig=" + UriEncode(sig, false);
}

class AzureDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ZR_REQUIRE_CLOUD_PEERS();
        ::setenv("ZRSUITE_ROOT", m_root.Path().c_str(), 1);
        ASSERT_TRUE(m_peer.Started());
    }
    // An empty secret leaves that mode out, so passing only a key or only a SAS picks how requests
    // are authorised.
    std::unique_ptr<AzureStore> Open(ProtectedSecret key, ProtectedSecret sas) {
        AzureSettings s;
        s.endpoint = "http://127.0.0.1:" + std::to_string(m_peer.Port()) + "/" + m_peer.Account();
        RetryPolicy retry{2, std::chrono::milliseconds(5), std::chrono::milliseconds(10)};
        return std::make_unique<AzureStore>(AzureAccess{m_peer.Account(), "zrsas", std::move(key), std::move(sas)}, s,
                                            CreateRetryingTransport(CreateCurlTransport(), retry));
    }
    zrtest::TempDir m_root;
    zrtest::CloudPeer m_peer{"azure"};
};

TEST_F(AzureDriver, SasTokenAuthorisesWithoutTheAccountKey) {
    // The container is made with the account key, so the token-only stores below have somewhere to
    // write.
    Open(ProtectedSecret::Seal(m_peer.AccountKey()), {})->CreateContainer();
    auto store = Open({}, ProtectedSecret::Seal(AccountSas(m_peer.Account(), m_peer.AccountKey(), "rwdl")));
    store->Put("sas/object", StringSource("by token"));
    StringSink sink;
    store->Get("sas/object", sink);
    EXPECT_EQ(sink.Data(), "by token");
    EXPECT_EQ(store->List("sas/").objects.size(), 1u);

    // Read and list only: the Put must fail as an authorisation error, not with any other code.
    auto readOnly = Open({}, ProtectedSecret::Seal(AccountSas(m_peer.Account(), m_peer.AccountKey(), "rl")));
    try {
        readOnly->Put("sas/denied", StringSource("x"));
        ADD_FAILURE() << "a read-only token wrote";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Code(), kErrorAuth) << err.what();
    }
}

}  // namespace

// What the S3 driver does beyond the conformance suite: its signature
// against the protocol's published example, the abort of a failed multipart
// upload, virtual-host addressing, and a completion whose answer was lost.
#include <gtest/gtest.h>

#include "cloud/cloud_error.h"
#include "cloud/s3/s3_store.h"
#include "cloud/s3/sigv4.h"
#include "support/cloud_peers.h"
#include "support/fault_proxy.h"

namespace {

using namespace ZRCLOUD;

TEST(SigV4, SignsThePublishedExampleRequest) {
    std::vector<HttpHeader> headers{{"Host", "examplebucket.s3.amazonaws.com"},
                                    {"Range", "bytes=0-9"},
                                    {"x-amz-content-sha256", kEmptyPayloadSha256},
                                    {"x-amz-date", "20130524T000000Z"}};
    std::string authorization = SignV4("GET", "/test.txt", "", headers, kEmptyPayloadSha256, "20130524T000000Z",
                                       {"AKIAIOSFODNN7EXAMPLE", "us-east-1", "s3"}, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    EXPECT_EQ(authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

class S3Driver : public ::testing::Test {
protected:
    void SetUp() override {
        ZR_REQUIRE_CLOUD_PEERS();
        ::setenv("ZRSUITE_ROOT", m_root.Path().c_str(), 1);
        ASSERT_TRUE(m_peer.Started());
    }
    std::unique_ptr<S3Store> Open(int port, bool pathStyle = true, const std::string& host = "127.0.0.1") {
        S3Settings s;
        s.endpoint = "http://" + host + ":" + std::to_string(port);
        s.pathStyle = pathStyle;
        s.partSize = 5 << 20;
        RetryPolicy retry{3, std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
        return std::make_unique<S3Store>(S3Access{"zrs3", "S3RVER", ProtectedSecret::Seal("secret")}, s,
                                         CreateRetryingTransport(CreateCurlTransport(), retry));
    }
    zrtest::TempDir m_root;
    zrtest::CloudPeer m_peer{"s3", "zrs3"};
};

TEST_F(S3Driver, FailedMultipartUploadIsAborted) {
    zrtest::FaultProxy proxy(m_peer.Port());
    proxy.SetPlan([](const zrtest::ProxyRequest& r) {
        return r.target.find("partNumber=2&") != std::string::npos ? zrtest::Fault::kServiceBusy : zrtest::Fault::kPass;
    });
    auto store = Open(proxy.Port());
    EXPECT_THROW(store->Put("aborted", StringSource(std::string((5 << 20) + 10, 'x'))), ZRSTD::Error);
    auto requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_NE(requests.back().target.find("/zrs3/aborted?uploadId="), std::string::npos);
    EXPECT_FALSE(Open(m_peer.Port())->Head("aborted"));
}

TEST_F(S3Driver, AddressesTheBucketAsAVirtualHost) {
    zrtest::FaultProxy proxy(m_peer.Port());
    auto store = Open(proxy.Port(), false, "s3.localhost");
    store->Put("virtual/key", StringSource("hosted"));
    StringSink sink;
    store->Get("virtual/key", sink);
    EXPECT_EQ(sink.Data(), "hosted");
    auto requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "/virtual/key");
    EXPECT_NE(requests.front().headers.find("Host: zrs3.s3.localhost:"), std::string::npos);
}

TEST_F(S3Driver, CompletionWhoseAnswerWasLostIsCheckedOnTheObject) {
    zrtest::FaultProxy proxy(m_peer.Port());
    bool dropped = false;
    proxy.SetPlan([&](const zrtest::ProxyRequest& r) {
        bool completion = r.method == "POST" && r.target.find("uploadId=") != std::string::npos;
        if (!completion || dropped) return zrtest::Fault::kPass;
        dropped = true;
        return zrtest::Fault::kDropAnswer;
    });
    std::string data((5 << 20) + 99, 'q');
    auto store = Open(proxy.Port());
    store->Put("completed", StringSource(data));
    EXPECT_TRUE(dropped);
    StringSink sink;
    store->Get("completed", sink);
    EXPECT_TRUE(sink.Data() == data);
}

}  // namespace

// The installation of the cloud end-to-end tests: the installation of the
// end-to-end tests (real MariaDB, service stand-ins) whose cloud settings
// point at two private peers shared by the test program, s3rver and
// azurite, and the options of a cloud run on either.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "cloud/azure/azure_store.h"
#include "cloud/cloud_database_backup.h"
#include "cloud/open_store.h"
#include "e2e/e2e_installation.h"
#include "prss/storage.h"
#include "pwd/local_protection.h"
#include "support/cloud_peers.h"

namespace zrtest {

inline constexpr const char* kBucket = "fd-backups";
// s3rver knows this access key id and checks no signature; any secret goes.
inline constexpr const char* kS3KeyId = "S3RVER";

struct CloudPeers {
    CloudPeer s3{"s3", kBucket};
    CloudPeer azure{"azure"};
    bool Started() const { return s3.Started() && azure.Started(); }
};

// The settings of the installation at ZRSUITE_ROOT that lead to the peers.
inline void PointAtPeers(const CloudPeers& peers) {
    ZRPAR::Params values;
    values.Replace("S3Endpoint", "http://127.0.0.1:" + std::to_string(peers.s3.Port()));
    values.Replace("S3AddressingStyle", "path");
    values.Replace("AzureEndpoint", "http://127.0.0.1:" + std::to_string(peers.azure.Port()) + "/" + peers.azure.Account());
    values.Replace("RetryAttempts", std::int32_t(2));
    ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
        ->Replace("1093", "1.0.0.0", "CloudStorage", values);
}

inline std::string ProtectedHex(const std::string& secret) {
    return ZRCMPWD::Hex(ZRCMPWD::ProtectLocally(secret));
}

class CloudE2E : public DatabaseE2E {
protected:
    static void SetUpTestSuite() {
        if (!CloudPeersInstalled()) return;
        s_peers = new CloudPeers;
        if (!s_peers->Started()) return;
        // The container of an Azure storage account that holds the backups.
        const CloudPeer& azure = s_peers->azure;
        ZRCLOUD::AzureSettings settings;
        settings.endpoint = "http://127.0.0.1:" + std::to_string(azure.Port()) + "/" + azure.Account();
        TempDir keyRoot;  // the machine key that seals the account key for a moment
        ::setenv("ZRSUITE_ROOT", keyRoot.Path().c_str(), 1);
        ZRCLOUD::AzureStore(ZRCLOUD::AzureAccess{azure.Account(), ZRBK::kCloudBackupsFolder,
                                                 ZRCLOUD::ProtectedSecret::Seal(azure.AccountKey()), {}},
                            settings, ZRCLOUD::CreateCurlTransport())
            .CreateContainer();
    }
    static void TearDownTestSuite() {
        delete s_peers;
        s_peers = nullptr;
    }
    void SetUp() override {
        ZR_REQUIRE_CLOUD_PEERS();
        ASSERT_TRUE(s_peers && s_peers->Started());
        DatabaseE2E::SetUp();
        if (NotReady()) return;
        PointAtPeers(*s_peers);
    }

    // The options of a cloud run on `kind` ("s3" or "azure"), with the
    // peer's credentials or a wrong secret.
    std::vector<std::string> CloudOptions(const std::string& kind, const std::string& folder, bool wrongSecret = false) {
        std::vector<std::string> options{"-cloudpath", folder};
        if (kind == "s3") {
            // s3rver refuses an unknown key id (it does not check secrets).
            options.insert(options.end(), {"-cloudname", kBucket, "-cloudlogin", wrongSecret ? "NOSUCHKEYID" : kS3KeyId,
                                           "-cloudpass", ProtectedHex(S3Secret())});
        } else {
            const std::string key = wrongSecret ? "d3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbmcga2V5IQ==" : AzureKey();
            options.insert(options.end(), {"-cloudtype_azure", "-cloudname", s_peers->azure.Account(), "-cloudlogin",
                                           "subscription", "-cloudpass", ProtectedHex("unused"), "-cloudstorkey",
                                           ProtectedHex(key)});
        }
        return options;
    }

    // The difference of two full digests but for what every restore
    // changes on purpose, from a folder as from the cloud: the server gets a
    // fresh id (section 87) and its network agent's server data is cleared.
    static std::string RestoredDifference(const std::string& before, const std::string& after) {
        std::istringstream in(DigestDifference(before, after));
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            if (line.find("settings: server 1093/1.0.0.0/87 ") != std::string::npos ||
                line.find("settings: server 1103/1.0.0.0/ZRNAG_SECTION_SERVERDATA ") != std::string::npos)
                continue;
            kept += line + "\n";
        }
        return kept;
    }

    // An object store on the peer, as the program opens it, for looking at
    // what a run left there.
    std::unique_ptr<ZRCLOUD::ObjectStore> PeerStore(const std::string& kind) {
        ZRCLOUD::CloudTarget target;
        if (kind == "s3") {
            target = {ZRCLOUD::kCloudS3, kBucket, "", kS3KeyId, ZRCLOUD::ProtectedSecret::Seal(S3Secret()), {}};
        } else {
            target = {ZRCLOUD::kCloudAzureBlob, ZRBK::kCloudBackupsFolder, s_peers->azure.Account(), "",
                      ZRCLOUD::ProtectedSecret::Seal(AzureKey()), {}};
        }
        return ZRCLOUD::OpenObjectStore(target, ZRCLOUD::LoadCloudSettings());
    }
    // Where the backups lie in a store of PeerStore.
    static std::string Root(const std::string& kind) {
        return kind == "s3" ? std::string(ZRBK::kCloudBackupsFolder) + "/" : "";
    }

    // The keys below `prefix`, in order.
    std::vector<std::string> Keys(const std::string& kind, const std::string& prefix) {
        std::vector<std::string> keys;
        for (const auto& object : PeerStore(kind)->List(Root(kind) + prefix).objects) keys.push_back(object.key);
        return keys;
    }

    static const std::string& S3Secret() {
        static const std::string secret = "s3 secret " + std::to_string(std::random_device{}());
        return secret;
    }
    static std::string AzureKey() { return s_peers->azure.AccountKey(); }
    static CloudPeers& Peers() { return *s_peers; }

private:
    static inline CloudPeers* s_peers = nullptr;
};

}  // namespace zrtest

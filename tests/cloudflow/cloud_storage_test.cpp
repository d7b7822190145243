// The cloud database backup on its own, against the local peers: the
// folders the removal of old backups sees and deletes, names that are
// refused before any request, and the progress of a long transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>

#include "cloud/archive/zip_archive.h"
#include "cloud/backup_archive.h"
#include "cloud/byte_pipe.h"
#include "cloud/cloud_backups.h"
#include "cloud/cloud_error.h"
#include "cloud/transfer_progress.h"
#include "cloudflow/cloud_installation.h"
#include "common/progress.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"

namespace {

using namespace zrtest;

class CloudStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (CloudPeersInstalled()) s_peers = new CloudPeers;
    }
    static void TearDownTestSuite() {
        delete s_peers;
        s_peers = nullptr;
    }
    void SetUp() override {
        ZR_REQUIRE_CLOUD_PEERS();
        ASSERT_TRUE(s_peers && s_peers->Started());
        ::setenv("ZRSUITE_ROOT", m_root.Path().c_str(), 1);
        ZRSTD::CreateDirectories(m_root / "etc");
        PointAtPeers(*s_peers);
    }

    ZRBK::CloudStorage S3Storage() {
        ZRBK::CloudStorage storage;
        storage.name = kBucket;
        storage.login = kS3KeyId;
        storage.protectedHexPass = ZRSTD::SecureString(ProtectedHex("s3 secret"));
        return storage;
    }
    std::unique_ptr<ZRCLOUD::ObjectStore> Store() {
        return ZRCLOUD::OpenObjectStore({ZRCLOUD::kCloudS3, kBucket, "", kS3KeyId, ZRCLOUD::ProtectedSecret::Seal("x"), {}},
                                        ZRCLOUD::LoadCloudSettings());
    }
    void Put(const std::string& key) { Store()->Put(key, ZRCLOUD::StringSource("data of " + key)); }
    std::vector<std::string> Keys() {
        std::vector<std::string> keys;
        for (const auto& o : Store()->List("").objects) keys.push_back(o.key);
        return keys;
    }

    TempDir m_root;
    static inline CloudPeers* s_peers = nullptr;
};

TEST_F(CloudStorage, RemovalSeesTheFoldersWithTheirManifestsAndDeletesOneWhole) {
    const std::string complete = "occ-backup/zrbackup2026-01-02#03-04-05/";
    const std::string unfinished = "occ-backup/zrbackup2026-01-03#03-04-05/";
    for (const char* name : {"orvsqldb.bkp", "zrbackup.zip", "zrbackup.manifest"}) Put(complete + name);
    Put(unfinished + "orvsqldb.bkp");
    // Decoys: a file at the top, a key outside the backups' folder, a
    // folder whose name begins like a backup's.
    for (const char* key : {"occ-backup/notes.txt", "elsewhere/zrbackup2020-01-01#00-00-00/zrbackup.manifest",
                            "occ-backup/zrbackup2026-01-02#03-04-05-copy/zrbackup.manifest"})
        Put(key);

    ZRBK::CloudBackupFolders folders(S3Storage());
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& backup : folders.List()) seen.emplace_back(backup.name, backup.complete);
    std::sort(seen.begin(), seen.end());  // the service's order is its own
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"zrbackup2026-01-02#03-04-05", true},
                                                                {"zrbackup2026-01-02#03-04-05-copy", true},
                                                                {"zrbackup2026-01-03#03-04-05", false}}));

    const auto before = Keys();
    folders.Delete("zrbackup2026-01-02#03-04-05");
    auto after = Keys();
    for (const auto& key : before) {
        const bool gone = key.rfind(complete, 0) == 0;
        EXPECT_EQ(std::find(after.begin(), after.end(), key) == after.end(), gone) << key;
    }
    for (const char* name : {"", ".", "..", "a/b"})
        EXPECT_THROW(folders.Delete(name), ZRSTD::Error) << name;
}

TEST_F(CloudStorage, NamesThatCouldAddressSomethingElseAreRefusedBeforeAnyRequest) {
    const std::string file = m_root / "file";
    ZRSTD::WriteFileAtomically(file, std::string("x"));
    const size_t logBefore = s_peers->s3.Log().size();
    struct Case {
        const char* bucket;
        const char* folder;
    } cases[] = {
        {kBucket, "a/../b"}, {kBucket, "./a"}, {kBucket, "a//b"}, {"evil.example.com/x", "a"}, {"UPPER", "a"}, {"ab", "a"},
    };
    ZRBK::Reporter reporter;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bucket) + " " + c.folder);
        try {
            ZRBK::CreateCloudDatabaseBackup(S3Storage())
                ->UploadReadyFiles(reporter, c.bucket, c.folder, file, file, "", {});
            ADD_FAILURE() << "accepted";
        } catch (const ZRSTD::Error& err) {
            EXPECT_EQ(err.Code(), ZRCLOUD::kErrorSettings) << err.what();
        }
    }
    EXPECT_EQ(s_peers->s3.Log().size(), logBefore) << "a request went out";
}

// Records the transfer reports.
class TransferSink : public ZRBK::IZrUtLog {
public:
    void OnMessage(const std::string&, bool) override {}
    void OnProgress(int) override {}
    void OnTransfer(const std::string& name, std::uint64_t done, std::uint64_t total) override {
        std::lock_guard guard(lock);
        reports.push_back({name, done, total});
    }
    struct Report {
        std::string name;
        std::uint64_t done, total;
    };
    std::mutex lock;
    std::vector<Report> reports;
};

TEST_F(CloudStorage, ALongTransferReportsItsBytesAndPercentageToTheSink) {
    auto sink = std::make_shared<TransferSink>();
    ZRBK::Reporter reporter(sink);
    const std::uint64_t size = 12u << 20;
    ZRCLOUD::StringSource data(std::string(size, 'z'));
    ZRBK::ProgressSource up(reporter, data, "up.bin");
    Store()->Put("progress/up.bin", up);
    ZRCLOUD::StringSink down;
    ZRBK::ProgressSink counted(reporter, down, "up.bin", size);
    Store()->Get("progress/up.bin", counted);

    ASSERT_GE(sink->reports.size(), 4u);
    // Each direction: from 0 to the whole size, never backwards, one
    // report per percent at most.
    size_t i = 0;
    for (int direction = 0; direction < 2; ++direction) {
        ASSERT_LT(i, sink->reports.size());
        EXPECT_EQ(sink->reports[i].done, 0u);
        std::uint64_t last = 0;
        size_t count = 0;
        for (; i < sink->reports.size(); ++i, ++count) {
            const auto& r = sink->reports[i];
            if (count > 0 && r.done == 0) break;
            EXPECT_EQ(r.total, size);
            EXPECT_GE(r.done, last);
            last = r.done;
        }
        EXPECT_EQ(last, size);
        EXPECT_LE(count, 101u);
    }
}

// A backup folder's archive goes up in one request when its size is known
// before (every file stored but the smallest), in parts when a large file is
// deflated (the peer keeps the part size beside an object made of parts).
// A file that grows between the archive's measuring and its packing fails
// the upload with the content check's error before its last byte goes.
TEST_F(CloudStorage, AnArchiveGoesUpInOneRequestWhenItsSizeIsKnownAndAGrowingFolderFailsIt) {
    struct Case {
        const char* name;
        bool deflated, grows;
    };
    for (const Case& c : {Case{"stored", false, false}, Case{"deflated", true, false}, Case{"grows", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.Path();
        // Above the part size (16 MB) either way; every other byte zero
        // deflates to about half.
        std::mt19937_64 random(5);
        std::string data(c.deflated ? 40u << 20 : 20u << 20, '\0');
        for (size_t i = 0; i < data.size(); i += c.deflated ? 2 : 1) data[i] = static_cast<char>(random());
        const std::string bulk = dir / "bulk.bin";
        std::ofstream(bulk, std::ios::binary) << data;
        std::ofstream(dir / "srvinfo.dat", std::ios::binary) << "small";
        EXPECT_EQ(ZRBK::PackedSize(folder).has_value(), !c.deflated);

        const std::string key = std::string("packed/") + c.name + "/zrbackup.zip";
        int opened = 0;
        auto previous = ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string& path) {
            // Its first open is its measuring, the second its packing.
            if (c.grows && op == ZRSTD::IoOp::kOpen && path == bulk && ++opened == 2)
                std::ofstream(bulk, std::ios::binary | std::ios::app) << "more";
            return 0;
        });
        try {
            ZRBK::UploadPacked(*Store(), key, folder, [&](ZRCLOUD::ByteSink& sink, std::uint64_t) {
                ZRBK::PackBackupFolder(folder, sink);
            });
            EXPECT_FALSE(c.grows) << "a growing folder went up";
        } catch (const ZRSTD::Error& err) {
            EXPECT_TRUE(c.grows) << err.what();
            EXPECT_EQ(err.Code(), ZRCLOUD::kErrorIntegrity) << err.what();
            ASSERT_EQ(err.Params().size(), 2u);
            EXPECT_NE(err.Params()[1].find("announced before its upload"), std::string::npos) << err.Params()[1];
        }
        ZRSTD::SetIoFaultInjector(previous);
        if (c.grows) {
            // Never the whole size: the request was cut off before its last
            // byte (s3rver may keep what arrived; a service would not).
            const auto stored = Store()->Head(key);
            EXPECT_FALSE(stored && stored->size >= data.size()) << stored->size;
            continue;
        }
        const std::string metadata =
            ReadText(s_peers->s3.DataDir() / kBucket / "packed" / c.name / "zrbackup.zip._S3rver_metadata.json");
        EXPECT_EQ(metadata.find("x-amz-meta-zr-part-size") != std::string::npos, c.deflated) << metadata;
        TempDir out;
        ZRCLOUD::ReadWhileFetched([&](ZRCLOUD::ByteSink& pipe) { Store()->Get(key, pipe); },
                                  [&](ZRCLOUD::ByteReader& in) { ZRCLOUD::ExtractZip(in, "zrbackup.zip", out.Path()); });
        EXPECT_TRUE(ReadText(out / "bulk.bin") == data);
    }
}

}  // namespace

// One conformance suite for every object-store driver, each against its
// real local peer (s3rver for S3, azurite for Azure Blob), with a fault
// proxy between driver and peer where failures are needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "cloud/archive/zip_archive.h"
#include "cloud/azure/azure_store.h"
#include "cloud/byte_pipe.h"
#include "cloud/cloud_error.h"
#include "cloud/digest.h"
#include "cloud/s3/s3_store.h"
#include "std/io_seam.h"
#include "std/trace.h"
#include "support/archive_sample.h"
#include "support/cloud_peers.h"
#include "support/fault_proxy.h"
#include "support/run.h"

namespace {

using namespace ZRCLOUD;
using zrtest::Fault;
using zrtest::FaultProxy;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kPart = 5 * kMiB;  // the smallest S3 part: parts are cheap to test

struct Options {
    int port = 0;             // where the driver connects (the peer or a proxy)
    bool wrongKey = false;
    std::string container;    // empty: the suite's own
    int attempts = 4;
    std::uint64_t singlePutLimit = 0;  // 0: the driver's
};

RetryPolicy TestRetry(int attempts) { return {attempts, std::chrono::milliseconds(5), std::chrono::milliseconds(40)}; }

struct S3Driver {
    static constexpr const char* kKind = "s3";
    static constexpr const char* kContainer = "zrconformance";
    // s3rver ignores If-Match on a download, so an object replaced during
    // one is caught by the content check instead.
    static constexpr int kReplacedError = kErrorIntegrity;
    // s3rver keeps what arrived of a request cut off midway as the object
    // (shortly after the cut); the service discards a body shorter than its
    // Content-Length.
    static constexpr bool kKeepsCutBodies = true;
    static inline const std::string kSecret = "s3-secret-" + std::to_string(std::random_device{}());
    static void Prepare(zrtest::CloudPeer&) {}
    static std::unique_ptr<ObjectStore> Open(const zrtest::CloudPeer&, const Options& o) {
        S3Settings s;
        s.endpoint = "http://127.0.0.1:" + std::to_string(o.port);
        s.pathStyle = true;
        s.partSize = kPart;
        s.listPageSize = 7;
        if (o.singlePutLimit) s.singlePutLimit = o.singlePutLimit;
        // The local peer does not check signatures, but it knows its access
        // key ids: a wrong id is what it can refuse.
        S3Access access{o.container.empty() ? kContainer : o.container, o.wrongKey ? "NOSUCHKEYID" : "S3RVER",
                        ProtectedSecret::Seal(kSecret)};
        return std::make_unique<S3Store>(std::move(access), s, CreateRetryingTransport(CreateCurlTransport(), TestRetry(o.attempts)));
    }
    static std::string Secret(const zrtest::CloudPeer&) { return kSecret; }
    // Whether the object was assembled from parts: the metadata the peer
    // keeps beside it holds the part size the driver gave the upload.
    static std::optional<bool> StoredInParts(const zrtest::CloudPeer& peer, const std::string& key) {
        const auto file = peer.DataDir() / kContainer / (key + "._S3rver_metadata.json");
        return zrtest::ReadText(file).find("x-amz-meta-zr-part-size") != std::string::npos;
    }
};

struct AzureDriver {
    static constexpr const char* kKind = "azure";
    static constexpr const char* kContainer = "zrconformance";
    static constexpr int kReplacedError = kErrorChanged;
    static constexpr bool kKeepsCutBodies = false;
    static std::unique_ptr<AzureStore> Make(const zrtest::CloudPeer& peer, const Options& o) {
        AzureSettings s;
        s.endpoint = "http://127.0.0.1:" + std::to_string(o.port) + "/" + peer.Account();
        s.blockSize = kPart;
        s.listPageSize = 7;
        if (o.singlePutLimit) s.singlePutLimit = o.singlePutLimit;
        std::string key = o.wrongKey ? "d3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbmcga2V5IQ==" : peer.AccountKey();
        AzureAccess access{peer.Account(), o.container.empty() ? kContainer : o.container, ProtectedSecret::Seal(key), {}};
        return std::make_unique<AzureStore>(std::move(access), s, CreateRetryingTransport(CreateCurlTransport(), TestRetry(o.attempts)));
    }
    static void Prepare(zrtest::CloudPeer& peer) { Make(peer, {.port = peer.Port()})->CreateContainer(); }
    static std::unique_ptr<ObjectStore> Open(const zrtest::CloudPeer& peer, const Options& o) { return Make(peer, o); }
    static std::string Secret(const zrtest::CloudPeer& peer) { return peer.AccountKey(); }
    // Not told by what the local peer keeps.
    static std::optional<bool> StoredInParts(const zrtest::CloudPeer&, const std::string&) { return std::nullopt; }
};

// Random bytes of a given size, the same for the same seed.
std::string Bytes(std::uint64_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

template <typename Driver>
class ObjectStoreConformance : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!zrtest::CloudPeersInstalled()) return;
        s_root = new zrtest::TempDir;
        ::setenv("ZRSUITE_ROOT", s_root->Path().c_str(), 1);  // the machine key that seals the secrets
        s_peer = new zrtest::CloudPeer(Driver::kKind, Driver::kKind == std::string("s3") ? Driver::kContainer : "");
        if (s_peer->Started()) Driver::Prepare(*s_peer);
    }
    static void TearDownTestSuite() {
        delete s_peer;
        delete s_root;
        s_peer = nullptr;
        s_root = nullptr;
    }
    void SetUp() override {
        ZR_REQUIRE_CLOUD_PEERS();
        ASSERT_TRUE(s_peer && s_peer->Started());
    }

    std::unique_ptr<ObjectStore> Open(Options o = {}) {
        if (o.port == 0) o.port = s_peer->Port();
        return Driver::Open(*s_peer, o);
    }
    // A key of this test only, so tests share the container without meeting.
    std::string Key(const std::string& name) {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
    }
    std::string Prefix() { return Key(""); }
    std::string Download(ObjectStore& store, const std::string& key) {
        StringSink sink;
        store.Get(key, sink);
        return sink.Data();
    }
    // The archive under `key`, downloaded, passes `unzip -t` and gives the
    // sample back through each stock tool.
    void ExpectStockToolsOpen(ObjectStore& store, const std::string& key, const zrtest::ArchiveSample& sample) {
        const std::string zip = m_dir / "down.zip";
        {
            FileSink file(zip);
            store.Get(key, file);
            file.Close();
        }
        const auto tested = zrtest::Run("/usr/bin/unzip", {"-tq", zip});
        EXPECT_EQ(tested.exitCode, 0) << tested.output;
        sample.ExpectStockToolsExtract(zip, m_dir.Path());
    }
    static void ExpectCloudError(const std::function<void()>& f, int code) {
        try {
            f();
            ADD_FAILURE() << "no error, expected ZRCLOUD " << code;
        } catch (const ZRSTD::Error& err) {
            EXPECT_EQ(err.Module(), kModule) << err.what();
            EXPECT_EQ(err.Code(), code) << err.what();
        }
    }

    zrtest::TempDir m_dir;
    static inline zrtest::TempDir* s_root = nullptr;
    static inline zrtest::CloudPeer* s_peer = nullptr;
};

using Drivers = ::testing::Types<S3Driver, AzureDriver>;
class DriverNames {
public:
    template <typename T>
    static std::string GetName(int) { return T::kKind; }
};
TYPED_TEST_SUITE(ObjectStoreConformance, Drivers, DriverNames);

// Empty, small, around the part size, and several parts (the last one short);
// from a file on disk, back into a file, and seen by head and list.
TYPED_TEST(ObjectStoreConformance, RoundTripsObjectsOfEverySize) {
    auto store = this->Open();
    store->Check();
    const std::uint64_t sizes[] = {0, 1000, kPart - 1, kPart, kPart + 1, 2 * kPart + 7};
    for (std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        std::string data = Bytes(size, static_cast<unsigned>(size));
        std::string file = this->m_dir / "in", back = this->m_dir / "out";
        WriteFile(file, data);
        std::string key = this->Key("size-" + std::to_string(size));
        store->Put(key, FileSource(file));
        auto head = store->Head(key);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->size, size);
        FileSink sink(back);
        EXPECT_EQ(store->Get(key, sink), size);
        sink.Close();
        EXPECT_TRUE(zrtest::ReadText(back) == data);
    }
    auto listing = store->List(this->Prefix());
    ASSERT_EQ(listing.objects.size(), std::size(sizes));
    for (const auto& o : listing.objects) EXPECT_EQ(o.key, this->Key("size-" + std::to_string(o.size)));
    // Replacing an object leaves one object with the new content.
    std::string key = this->Key("size-1000");
    store->Put(key, StringSource("replaced"));
    EXPECT_EQ(this->Download(*store, key), "replaced");
    EXPECT_EQ(store->List(key).objects.size(), 1u);
}

// Listings page through the service's answers (seven keys a page here)
// and keep prefixes and folders apart.
TYPED_TEST(ObjectStoreConformance, ListsByPrefixAndFolderAcrossPages) {
    auto store = this->Open();
    std::vector<std::string> a, b;
    for (int i = 0; i < 17; ++i) a.push_back(this->Key("zrbackup2026-01-0" + std::to_string(i % 9) + "/f" + std::to_string(i)));
    for (int i = 0; i < 9; ++i) b.push_back(this->Key("other/f" + std::to_string(i)));
    for (const auto& k : a) store->Put(k, StringSource(k));
    for (const auto& k : b) store->Put(k, StringSource(k));

    auto all = store->List(this->Prefix());
    EXPECT_EQ(all.objects.size(), a.size() + b.size());
    EXPECT_TRUE(std::is_sorted(all.objects.begin(), all.objects.end(),
                               [](const ObjectInfo& x, const ObjectInfo& y) { return x.key < y.key; }));
    auto others = store->List(this->Key("other/"));
    ASSERT_EQ(others.objects.size(), b.size());
    for (const auto& o : others.objects) EXPECT_EQ(o.size, o.key.size());
    auto folders = store->List(this->Prefix(), '/');
    EXPECT_TRUE(folders.objects.empty());
    EXPECT_EQ(folders.folders.size(), 10u);  // nine time-stamped folders and "other/"
    EXPECT_EQ(folders.folders.back(), this->Key("zrbackup2026-01-08/"));
    EXPECT_TRUE(store->List(this->Key("nothing/")).objects.empty());

    for (const auto& k : b) store->Delete(k);
    EXPECT_TRUE(store->List(this->Key("other/")).objects.empty());
}

// Each failure a caller must tell apart has its own error; refused
// credentials are not tried again.
TYPED_TEST(ObjectStoreConformance, ReportsWrongKeyMissingThingsAndNetworkFailure) {
    FaultProxy proxy(this->s_peer->Port());
    auto wrong = this->Open({.port = proxy.Port(), .wrongKey = true});
    this->ExpectCloudError([&] { wrong->Check(); }, kErrorAuth);
    this->ExpectCloudError([&] { wrong->Put(this->Key("x"), StringSource("x")); }, kErrorAuth);
    EXPECT_EQ(proxy.Requests().size(), 2u);

    auto noContainer = this->Open({.container = "nosuchcontainer"});
    this->ExpectCloudError([&] { noContainer->Check(); }, kErrorNoContainer);

    auto store = this->Open();
    this->ExpectCloudError([&] { this->Download(*store, this->Key("missing")); }, kErrorNoObject);
    EXPECT_FALSE(store->Head(this->Key("missing")));
    store->Delete(this->Key("missing"));

    int closedPort;
    {
        FaultProxy gone(1);
        closedPort = gone.Port();
    }
    auto unreachable = this->Open({.port = closedPort, .attempts = 2});
    this->ExpectCloudError([&] { unreachable->Check(); }, kErrorNetwork);
}

// 503 answers, connections reset in the middle of a body and answers lost
// after the peer acted are all tried again: every object arrives once and whole.
TYPED_TEST(ObjectStoreConformance, RetriesThroughFaultsWithoutDuplicatesOrTornObjects) {
    FaultProxy proxy(this->s_peer->Port());
    proxy.SetPlan([](const zrtest::ProxyRequest& r) {
        switch (r.index % 7) {
        case 1: return Fault::kServiceBusy;
        case 3: return r.method == "PUT" ? Fault::kResetMidBody : Fault::kPass;
        case 5: return r.method == "PUT" ? Fault::kDropAnswer : Fault::kPass;
        default: return Fault::kPass;
        }
    });
    auto store = this->Open({.port = proxy.Port(), .attempts = 6});
    std::string big = Bytes(2 * kPart + 7, 3), small = Bytes(3000, 4);
    store->Put(this->Key("big"), StringSource(big));
    store->Put(this->Key("small"), StringSource(small));
    EXPECT_TRUE(this->Download(*store, this->Key("big")) == big);
    EXPECT_TRUE(this->Download(*store, this->Key("small")) == small);
    auto listing = store->List(this->Prefix());
    ASSERT_EQ(listing.objects.size(), 2u);
    EXPECT_EQ(listing.objects[0].size, big.size());
    EXPECT_EQ(listing.objects[1].size, small.size());
    int faults = 0;
    for (const auto& r : proxy.Requests()) faults += r.index % 7 == 1;
    EXPECT_GE(faults, 2);
}

// Streamed: bytes written in odd pieces arrive whole at every size, a small
// object going up in one request; an upload that ends midway leaves
// nothing to be seen.
TYPED_TEST(ObjectStoreConformance, StreamedUploadsArriveWholeOrNotAtAll) {
    auto store = this->Open();
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1000}, kPart, kPart + 1, 2 * kPart + 7}) {
        SCOPED_TRACE(size);
        const std::string data = Bytes(size, static_cast<unsigned>(size) + 11);
        const std::string key = this->Key("streamed-" + std::to_string(size));
        store->PutStreamed(key, size, [&](ByteSink& sink) {
            for (size_t at = 0; at < data.size(); at += 777) sink.Write(data.data() + at, std::min<size_t>(777, data.size() - at));
        });
        EXPECT_EQ(store->Head(key)->size, size);
        EXPECT_TRUE(this->Download(*store, key) == data);
    }
    // A producer failing midway, and a stop asked for (SIGINT) while the
    // first part goes up, which ends the upload at the next part.
    const std::string data = Bytes(4 * kPart + 7, 12);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "producer failed");
        const std::string key = this->Key(stop ? "stopped" : "broken");
        size_t written = 0;
        ZRSTD::ClearStop();
        try {
            store->PutStreamed(key, data.size(), [&](ByteSink& sink) {
                for (; written < data.size(); written += kMiB) {
                    if (written == kPart + kMiB) {
                        if (!stop) throw std::runtime_error("the producer failed");
                        ZRSTD::RequestStop(SIGINT);
                    }
                    sink.Write(data.data() + written, std::min<size_t>(kMiB, data.size() - written));
                }
            });
            ADD_FAILURE() << "the upload ended well";
        } catch (const ZRSTD::Error& err) {
            EXPECT_TRUE(stop) << err.what();
            EXPECT_EQ(err.SystemCode(), EINTR) << err.what();
        } catch (const std::runtime_error& err) {
            EXPECT_FALSE(stop) << err.what();
        }
        ZRSTD::ClearStop();
        EXPECT_LT(written, data.size());
        EXPECT_FALSE(store->Head(key));
    }
}

// A zip archive packed straight into the upload, one of whose parts is cut
// off midway and another refused once: each is sent again from the buffer
// it went from, and the stock tools open the archive that arrives.
TYPED_TEST(ObjectStoreConformance, StreamedArchiveWithRetriedPartsOpensInStockTools) {
    namespace fs = std::filesystem;
    const fs::path src = this->m_dir / "src";
    const zrtest::ArchiveSample sample(src, Bytes(2 * kPart + 99, 13), 3 * kMiB);

    FaultProxy proxy(this->s_peer->Port());
    std::map<std::string, int> seen;  // each part's attempts
    proxy.SetPlan([&](const zrtest::ProxyRequest& r) {
        const size_t at = r.target.find(r.target.find("partNumber=") != std::string::npos ? "partNumber=" : "blockid=");
        if (r.method != "PUT" || at == std::string::npos) return Fault::kPass;
        const std::string part = r.target.substr(at, r.target.find('&', at) - at);
        const int attempt = ++seen[part];
        if (seen.size() == 2 && attempt == 1) return Fault::kResetMidBody;
        if (seen.size() == 3 && attempt == 1) return Fault::kServiceBusy;
        return Fault::kPass;
    });
    auto store = this->Open({.port = proxy.Port()});
    const std::string key = this->Key("zrbackup.zip");
    store->PutStreamed(key, sample.random.size() + sample.text.size() + 4096, [&](ByteSink& sink) {
        ZRCLOUD::ZipWriter zip(sink, "zrbackup.zip");
        zip.AddFolder(src, "");
        zip.Close();
    });
    ASSERT_GE(seen.size(), 3u);
    int retried = 0;
    for (const auto& [part, attempts] : seen) retried += attempts > 1;
    EXPECT_EQ(retried, 2);

    this->ExpectStockToolsOpen(*store, key, sample);
}

// An archive whose size is known before it is packed (its files stored but
// the smallest) goes up in one request whose body is packed as it is sent;
// the connection reset midway, the archive is packed again for the request
// sent again, and the object is whole and opens in the stock tools.
TYPED_TEST(ObjectStoreConformance, ArchiveOfKnownSizeGoesUpInOneRequestPackedAgainAfterAReset) {
    namespace fs = std::filesystem;
    const fs::path src = this->m_dir / "src";
    const zrtest::ArchiveSample sample(src, Bytes(3 * kPart + 99, 21), 0);
    auto add = [&](ZRCLOUD::ZipWriter& zip) { zip.AddFolder(src, ""); };
    const std::optional<std::uint64_t> size = ZRCLOUD::MeasureZip(add);
    ASSERT_TRUE(size);

    FaultProxy proxy(this->s_peer->Port());
    int puts = 0;
    proxy.SetPlan([&](const zrtest::ProxyRequest& r) {
        return r.method == "PUT" && ++puts == 1 ? Fault::kResetMidBody : Fault::kPass;
    });
    auto store = this->Open({.port = proxy.Port()});
    const std::string key = this->Key("zrbackup.zip");
    int packed = 0;
    store->PutStreamedExact(key, *size, [&](ByteSink& sink) {
        ++packed;
        ZRCLOUD::ZipWriter zip(sink, "zrbackup.zip");
        add(zip);
        zip.Close();
    });
    EXPECT_EQ(packed, 2);
    EXPECT_EQ(store->Head(key)->size, *size);
    EXPECT_EQ(TypeParam::StoredInParts(*this->s_peer, key).value_or(false), false);

    this->ExpectStockToolsOpen(*store, key, sample);
}

// Bytes of another count than announced (a source that changed between
// measuring and packing) fail the upload with the content check's error,
// and nothing is stored; an archive too large for one request goes up in
// parts.
TYPED_TEST(ObjectStoreConformance, AnUploadOfKnownSizeStoresExactlyThatSizeOrNothing) {
    const std::uint64_t size = 2 * kPart + 5;
    for (const std::uint64_t produced : {size - 1, size + 1}) {
        SCOPED_TRACE(produced);
        auto store = this->Open();
        const std::string key = this->Key("changed-" + std::to_string(produced));
        const std::string data = Bytes(produced, 31);
        this->ExpectCloudError([&] {
            store->PutStreamedExact(key, size, [&](ByteSink& sink) { sink.Write(data.data(), data.size()); });
        }, kErrorIntegrity);
        const auto stored = store->Head(key);
        if (TypeParam::kKeepsCutBodies) EXPECT_LT(stored ? stored->size : 0, size);
        else EXPECT_FALSE(stored);
    }
    // The single request's limit below the size: parts.
    auto store = this->Open({.singlePutLimit = 2 * kPart});
    const std::string key = this->Key("large");
    const std::string data = Bytes(size, 32);
    store->PutStreamedExact(key, size, [&](ByteSink& sink) { sink.Write(data.data(), data.size()); });
    EXPECT_TRUE(this->Download(*store, key) == data);
    EXPECT_EQ(TypeParam::StoredInParts(*this->s_peer, key).value_or(true), true);
}

// An archive read while it comes down: a download cut off midway starts
// again, and the reader gets each byte once; a missing object is the
// store's own error.
TYPED_TEST(ObjectStoreConformance, ArchiveUnpackedAsItComesDownThroughACutDownload) {
    namespace fs = std::filesystem;
    const fs::path src = this->m_dir / "src";
    const zrtest::ArchiveSample sample(src, Bytes(2 * kPart + 99, 17), 3 * kMiB);
    const std::string& random = sample.random;
    const std::string& text = sample.text;
    auto direct = this->Open();
    const std::string key = this->Key("zrbackup.zip");
    direct->PutStreamed(key, random.size() + text.size() + 4096, [&](ByteSink& sink) {
        ZRCLOUD::ZipWriter zip(sink, "zrbackup.zip");
        zip.AddFolder(src, "");
        zip.Close();
    });

    FaultProxy proxy(this->s_peer->Port());
    int gets = 0;
    proxy.SetPlan([&](const zrtest::ProxyRequest& r) {
        if (r.method != "GET" || r.target.find("zrbackup.zip") == std::string::npos) return Fault::kPass;
        return ++gets == 1 ? Fault::kCutAnswer : Fault::kPass;
    });
    auto store = this->Open({.port = proxy.Port()});
    const fs::path out = this->m_dir / "out";
    fs::create_directories(out);
    std::map<std::string, std::string> hashes;  // by size: the files differ in it
    ReadWhileFetched([&](ByteSink& pipe) { store->Get(key, pipe); },
                     [&](ByteReader& in) {
                         ZRCLOUD::ExtractZip(in, "zrbackup.zip", out, [&](const struct stat& st, std::string sha) {
                             hashes[std::to_string(st.st_size)] = std::move(sha);
                         });
                     });
    EXPECT_EQ(gets, 2);
    EXPECT_TRUE(zrtest::ReadText(out / "packages/random.bin") == random);
    EXPECT_TRUE(zrtest::ReadText(out / "text.txt") == text);
    EXPECT_EQ(fs::read_symlink(out / "link"), "text.txt");
    EXPECT_EQ(hashes[std::to_string(random.size())], HexLower(Sha256(random)));
    EXPECT_EQ(hashes[std::to_string(text.size())], HexLower(Sha256(text)));

    try {
        ReadWhileFetched([&](ByteSink& pipe) { store->Get(this->Key("missing.zip"), pipe); },
                         [&](ByteReader& in) { ZRCLOUD::ExtractZip(in, "missing.zip", out); });
        ADD_FAILURE() << "a missing object was read";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Code(), kErrorNoObject) << err.what();
    }
}

// A download cut off midway whose object is replaced before it starts
// again is refused: the reader never gets a clean end after bytes of two
// versions.
TYPED_TEST(ObjectStoreConformance, DownloadOfAnObjectReplacedBeforeItsRetryIsRefused) {
    auto direct = this->Open();
    const std::string key = this->Key("replaced");
    const std::string before = Bytes(2 * kPart + 99, 21), after = Bytes(before.size(), 22);
    direct->Put(key, StringSource(before));

    FaultProxy proxy(this->s_peer->Port());
    int gets = 0;
    std::string replaceFailure;
    proxy.SetPlan([&](const zrtest::ProxyRequest& r) {
        if (r.method != "GET" || r.target.find("replaced") == std::string::npos) return Fault::kPass;
        if (++gets == 1) return Fault::kCutAnswer;
        if (gets == 2) {
            try {
                direct->Put(key, StringSource(after));
            } catch (const std::exception& e) {
                replaceFailure = e.what();
            }
        }
        return Fault::kPass;
    });
    auto store = this->Open({.port = proxy.Port()});
    std::string read;
    bool whole = false;
    this->ExpectCloudError(
        [&] {
            ReadWhileFetched([&](ByteSink& pipe) { store->Get(key, pipe); },
                             [&](ByteReader& in) {
                                 char buffer[65536];
                                 while (size_t n = in.Read(buffer, sizeof buffer)) read.append(buffer, n);
                                 whole = true;
                             });
        },
        TypeParam::kReplacedError);
    EXPECT_EQ(replaceFailure, "");
    EXPECT_GE(gets, 2);
    EXPECT_FALSE(whole);
    EXPECT_TRUE(this->Download(*direct, key) == after);
}

// An upload whose process is killed midway leaves no object to be seen.
TYPED_TEST(ObjectStoreConformance, UploadKilledMidwayLeavesNoVisibleObject) {
    FaultProxy proxy(this->s_peer->Port());
    int parts = 0;
    proxy.SetPlan([&](const zrtest::ProxyRequest& r) {
        bool part = r.method == "PUT" && (r.target.find("partNumber=") != std::string::npos ||
                                          r.target.find("blockid=") != std::string::npos);
        return part && ++parts == 2 ? Fault::kHold : Fault::kPass;
    });
    std::string file = this->m_dir / "big";
    WriteFile(file, Bytes(2 * kPart + 7, 5));
    std::string key = this->Key("killed");
    pid_t child = ::fork();
    if (child == 0) {
        try {
            this->Open({.port = proxy.Port()})->Put(key, FileSource(file));
        } catch (...) {
        }
        ::_exit(0);
    }
    // Killed once its second part is on the way (an upload that ended
    // before that has failed in another way).
    bool ended = false;
    while (proxy.Held() == 0 && !ended) {
        ended = ::waitpid(child, nullptr, WNOHANG) == child;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(ended) << "the upload ended before it was killed";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    auto store = this->Open();
    EXPECT_FALSE(store->Head(key));
    EXPECT_TRUE(store->List(this->Prefix()).objects.empty());
}

// The secret is used to sign and nothing else: it is in no request, no
// trace line, not in the peer's log nor on its command line.
TYPED_TEST(ObjectStoreConformance, SecretReachesNoRequestTraceOrLog) {
    std::string trace = this->m_dir / "trace.log";
    ZRSTD::StartTrace({.level = 5, .file = trace}, "conformance");
    FaultProxy proxy(this->s_peer->Port());
    {
        auto store = this->Open({.port = proxy.Port()});
        store->Put(this->Key("a"), StringSource(Bytes(kPart + 1, 6)));
        this->Download(*store, this->Key("a"));
        store->List(this->Prefix());
        store->Delete(this->Key("a"));
    }
    ZRSTD::StopTrace();
    const std::string secret = TypeParam::Secret(*this->s_peer);
    std::string seen = zrtest::ReadText(trace);
    EXPECT_NE(seen.find(this->Key("a")), std::string::npos) << "the trace was written";
    for (const auto& r : proxy.Requests()) seen += r.headers;
    seen += this->s_peer->Log();
    seen += this->s_peer->CommandLine();
    EXPECT_EQ(seen.find(secret), std::string::npos);
}

}  // namespace

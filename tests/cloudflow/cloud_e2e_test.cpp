// Backups to the cloud and back, end to end: the program against the real
// MariaDB, the service stand-ins and the local S3 and Azure Blob peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud/archive/zip_archive.h"
#include "cloud/streams.h"
#include "cloudflow/cloud_installation.h"
#include "support/fault_proxy.h"
#include "support/run_processes.h"
#include "manifest/manifest.h"
#include "manifest/sealed_backup.h"
#include "support/generations.h"
#include "support/installation_volume.h"

namespace {

namespace fs = std::filesystem;
using zrtest::kPassword;

const char* const kKinds[] = {"s3", "azure"};

class CloudRun : public zrtest::CloudE2E {
protected:
    // A run of the program with its temporary folder under the test's
    // folder, so that what a run leaves there can be seen.
    zrtest::RunResult Zrbackup(std::vector<std::string> args) {
        args.insert(args.end(), {"-tl", "4", "-tf", m_work / "trace.log"});
        fs::create_directories(Tmp());
        return zrtest::Run(Program(), args, {.env = {{"TMPDIR", Tmp()}}});
    }
    std::string Tmp() const { return m_work / "tmp"; }
    bool TmpIsEmpty() const { return !fs::exists(Tmp()) || fs::is_empty(Tmp()); }

    static std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Damages the database and a data folder.
    void Damage() {
        m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = 0");
        m_server.Admin("UPDATE zrsrv_db.srv_settings SET value = 'lost'");
        fs::remove_all(m_installation->Root() + "/data/gsyn");
    }

    // The single time-stamped folder in the storage and its objects.
    std::string OnlyCloudBackup(const std::string& kind) {
        auto folders = PeerStore(kind)->List(Root(kind), '/').folders;
        EXPECT_EQ(folders.size(), 1u);
        if (folders.size() != 1) return {};
        std::string name = folders[0].substr(Root(kind).size());
        name.pop_back();
        return name;
    }

    // The folders at the top of the storage, in order.
    std::vector<std::string> CloudFolders(const std::string& kind) {
        std::vector<std::string> names;
        for (std::string folder : PeerStore(kind)->List(Root(kind), '/').folders) {
            folder.erase(0, Root(kind).size());
            folder.pop_back();
            names.push_back(folder);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The peers serve the whole suite: the storage starts without the
    // backups of the tests before.
    void EmptyStorage(const std::string& kind) {
        auto store = PeerStore(kind);
        for (const auto& object : store->List(Root(kind)).objects) store->Delete(object.key);
    }

    // The objects of the storage's `folder`, raw, by their names.
    std::map<std::string, std::string> Objects(const std::string& kind, const std::string& folder) {
        std::map<std::string, std::string> objects;
        auto store = PeerStore(kind);
        const std::string at = Root(kind) + folder + "/";
        for (const auto& key : Keys(kind, folder + "/")) {
            ZRCLOUD::StringSink bytes;
            store->Get(key, bytes);
            objects[key.substr(at.size())] = bytes.Data();
        }
        return objects;
    }

    // The sealed backup in the storage's `folder`, opened with `password`
    // into a plain backup folder at `target`.
    void DownloadBackup(const std::string& kind, const std::string& folder, const std::string& target,
                        const std::string& password = kPassword) {
        const std::string sealed = target + ".sealed";
        fs::create_directories(sealed);
        for (const auto& [name, bytes] : Objects(kind, folder))
            std::ofstream(sealed + "/" + name, std::ios::binary) << bytes;
        ZRCLOUD::ExtractZip(sealed + "/zrbackup.zip", sealed);
        fs::remove(sealed + "/zrbackup.zip");
        ZRCMPWD::RunKeys keys;
        const ZRBK::ManifestRead read = ZRBK::ReadManifest(sealed, password, keys);
        ASSERT_TRUE(read.signatureValid);
        ASSERT_TRUE(read.manifest.sealed);
        ASSERT_EQ(ZRBK::CheckAgainstManifest(sealed, read.manifest), std::vector<std::string>{});
        fs::create_directory(target);
        fs::permissions(target, fs::perms::owner_all);
        ZRBK::Unseal(sealed, read.manifest, password, keys, target);
    }

    // The line of `-list` that names `folder`.
    std::string ListedLine(const std::string& kind, const std::string& folder) {
        auto list = Zrbackup(Join({"-list"}, CloudOptions(kind, "")));
        EXPECT_EQ(list.exitCode, 0) << list.output;
        std::istringstream in(list.output);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(folder + " ")) return line;
        return "not listed:\n" + list.output;
    }
};

TEST_F(CloudRun, BackupToEachStorageAndRestoreFromItGiveTheSameInstallationAndNoSecretShows) {
    const std::string before = FullDigest();
    std::map<std::string, std::string> backups;
    std::string seen;  // every argument and environment of the backups' processes, as sampled
    std::vector<std::string> sealed;  // the protected secrets given on the command lines
    std::string output;
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        auto args = Join({"-use_ts", "-password", kPassword, "-tl", "5", "-tf", m_work / "trace.log"},
                         CloudOptions(kind, "ignored with -use_ts"));
        // Every cloud backup is sealed: -seal is allowed and changes nothing.
        if (std::string(kind) == "azure") args.push_back("-seal");
        for (size_t i = 1; i < args.size(); ++i)
            if (args[i - 1] == "-cloudpass" || args[i - 1] == "-cloudstorkey") sealed.push_back(args[i]);
        fs::create_directories(Tmp());
        zrtest::processes::BackgroundRun run(Program(), args, {{"TMPDIR", Tmp()}});
        // While the database tool runs, and while the files go up.
        for (const char* moment : {"Backing up database...", "Uploading files to cloud."}) {
            ASSERT_TRUE(run.WaitFor(moment)) << run.Output();
            std::vector<pid_t> pids = zrtest::processes::Descendants(run.Pid());
            pids.push_back(run.Pid());
            for (pid_t p : pids) seen += zrtest::processes::CommandOf(p) + zrtest::processes::EnvironmentOf(p);
        }
        const int status = run.Wait();
        ASSERT_EQ(status, 0) << run.Output();
        ASSERT_TRUE(Succeeded({status, run.Output()})) << run.Output();
        output += run.Output();
        EXPECT_TRUE(TmpIsEmpty()) << "a cloud run leaves no local folder";
        const std::string folder = OnlyCloudBackup(kind);
        EXPECT_TRUE(std::regex_match(folder, std::regex(R"(zrbackup\d{4}-\d\d-\d\d#\d\d-\d\d-\d\d)"))) << folder;
        const std::string at = Root(kind) + folder + "/";
        EXPECT_EQ(Keys(kind, folder + "/"),
                  (std::vector<std::string>{at + "orvsqldb.bkp", at + "zrbackup.manifest", at + "zrbackup.zip"}));
        // Whoever reads the storage reads nothing of the database.
        for (const auto& [name, bytes] : Objects(kind, folder)) {
            for (const std::string& text : SampleTexts())
                EXPECT_EQ(bytes.find(text), std::string::npos) << "'" << text << "' in " << name;
        }
        EXPECT_NE(Objects(kind, folder)["zrbackup.manifest"].find("\nform sealed\n"), std::string::npos);
        EXPECT_NE(ListedLine(kind, folder).find("complete, sealed"), std::string::npos) << ListedLine(kind, folder);
        backups[kind] = folder;
    }
    const std::string events = ReadText(m_installation->Root() + "/log/events.jsonl");
    EXPECT_NE(events.find("successfully backed up Administration Server data to the 'fd-backups' Amazon S3"),
              std::string::npos);
    EXPECT_NE(events.find("successfully backed up Administration Server data to the '" + Peers().azure.Account() +
                          "' Azure Blob Storage"),
              std::string::npos);
    // The secrets reach no argument, environment, trace, event or peer's
    // log, and the protected forms are blanked in the program's arguments.
    ASSERT_FALSE(seen.empty());
    const std::pair<std::string, std::string> places[] = {
        {"arguments and environments", seen},
        {"console", output},
        {"trace", ReadText(m_work / "trace.log")},
        {"events", events},
        {"S3 peer's log", Peers().s3.Log()},
        {"Azure peer's log", Peers().azure.Log()},
    };
    ASSERT_NE(places[2].second.find("ZRCLOUD"), std::string::npos) << "the cloud layer traced its requests";
    for (const std::string& secret : {S3Secret(), AzureKey()}) {
        for (const auto& [where, text] : places) EXPECT_EQ(text.find(secret), std::string::npos) << "in the " << where;
    }
    for (const std::string& hex : sealed) EXPECT_EQ(seen.find(hex), std::string::npos);

    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        Damage();
        const std::string damaged = FullDigest();
        ASSERT_NE(damaged, before);
        // What comes down is untrusted: a database file altered in the
        // storage is refused before the first write.
        const std::string key = Root(kind) + backups[kind] + "/orvsqldb.bkp";
        ZRCLOUD::StringSink original;
        PeerStore(kind)->Get(key, original);
        std::string altered = original.Data();
        altered[altered.size() / 2] ^= 0x20;
        PeerStore(kind)->Put(key, ZRCLOUD::StringSource(altered));
        auto refused = Zrbackup(Join({"-restore", "-password", kPassword}, CloudOptions(kind, backups[kind])));
        EXPECT_FALSE(Succeeded(refused));
        EXPECT_NE(refused.output.find("is incomplete or damaged"), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find("orvsqldb.bkp"), std::string::npos) << refused.output;
        EXPECT_EQ(DigestDifference(damaged, FullDigest()), "");
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_TRUE(ServerRunning());
        EXPECT_TRUE(TmpIsEmpty());
        PeerStore(kind)->Put(key, ZRCLOUD::StringSource(original.Data()));

        auto r = Zrbackup(Join({"-restore", "-password", kPassword}, CloudOptions(kind, backups[kind])));
        ASSERT_TRUE(Succeeded(r)) << r.output;
        EXPECT_NE(r.output.find("Downloading files from cloud."), std::string::npos) << r.output;
        EXPECT_EQ(RestoredDifference(before, FullDigest()), "");
        EXPECT_TRUE(TmpIsEmpty()) << "a cloud restore leaves no local folder";
        EXPECT_TRUE(NoCheckedCopyLeft());
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
    }
}

// A plain backup as earlier versions left it in the storage (a backup
// folder moved up as the migration moves one) restores, and -list shows
// it plain; a backup made without a password is sealed under the default
// password, says so, and restores without one.
TEST_F(CloudRun, APlainBackupOfAnEarlierVersionAndOneUnderTheDefaultPasswordRestore) {
    const std::string before = FullDigest();
    const std::string folder = Backup();
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        const bool s3 = std::string(kind) == "s3";
        EmptyStorage(kind);
        ZRBK::CreateCloudDatabaseBackup(s3 ? ZRBK::kCloudAmazonS3 : ZRBK::kCloudAzure,
                                        s3 ? zrtest::kS3KeyId : "subscription",
                                        zrtest::ProtectedHex(s3 ? S3Secret() : "unused"), "")
            ->UploadReadyFiles(m_reporter, s3 ? zrtest::kBucket : Peers().azure.Account(), "earlier",
                               folder + "/orvsqldb.bkp", folder, folder + "/zrbackup.manifest",
                               ZRSTD::SecureString(s3 ? std::string() : AzureKey()));
        const std::string listed = ListedLine(kind, "earlier");
        EXPECT_NE(listed.find("complete"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("sealed"), std::string::npos) << listed;
        Damage();
        auto plain = Zrbackup(Join({"-restore", "-password", kPassword}, CloudOptions(kind, "earlier")));
        ASSERT_TRUE(Succeeded(plain)) << plain.output;
        EXPECT_EQ(RestoredDifference(before, FullDigest()), "");

        auto backup = Zrbackup(Join({"-password", ""}, CloudOptions(kind, "default")));
        ASSERT_TRUE(Succeeded(backup)) << backup.output;
        EXPECT_NE(backup.output.find("Warning: the cloud backup '" +
                                     std::string(s3 ? zrtest::kBucket : Peers().azure.Account()) +
                                     ":default' was made without a password of its own and is sealed under the "
                                     "default password"),
                  std::string::npos)
            << backup.output;
        EXPECT_NE(ListedLine(kind, "default").find("complete, sealed"), std::string::npos);
        for (const auto& [name, bytes] : Objects(kind, "default")) {
            for (const std::string& text : SampleTexts())
                EXPECT_EQ(bytes.find(text), std::string::npos) << "'" << text << "' in " << name;
        }
        Damage();
        auto restored = Zrbackup(Join({"-restore", "-password", ""}, CloudOptions(kind, "default")));
        ASSERT_TRUE(Succeeded(restored)) << restored.output;
        EXPECT_EQ(RestoredDifference(before, FullDigest()), "");
        EXPECT_TRUE(TmpIsEmpty());
        EXPECT_TRUE(NoCheckedCopyLeft());
    }
}

// The database file of a cloud backup is sealed as the dump tool writes
// it: the run's work folder, looked at every few milliseconds while the
// run goes on (the dump, the settings phase, the upload), never holds a
// file that shows the database, though it holds the sealed dump; the
// backup then restores the installation.
TEST_F(CloudRun, TheWorkFolderNeverHoldsAPlainDatabaseFile) {
    m_server.AddBulkTable("zrsrv_db.bulk", 32);
    const std::string before = FullDigest();
    std::vector<std::string> shown;  // "<text> in <file>"
    std::uintmax_t dumpBytes = 0;    // the most the database file held, sealed
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(Tmp(), ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (!it->is_regular_file(ec)) continue;
                const std::string bytes = ReadText(it->path());
                if (it->path().filename().string().starts_with("orvsqldb.bkp"))
                    dumpBytes = std::max<std::uintmax_t>(dumpBytes, bytes.size());
                for (const std::string& text : SampleTexts())
                    if (bytes.find(text) != std::string::npos) shown.push_back(text + " in " + it->path().string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto r = Zrbackup(Join({"-password", kPassword}, CloudOptions("s3", "watched")));
    done = true;
    watch.join();
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_GT(dumpBytes, 1u << 16) << "the sealed dump was seen in the work folder";
    EXPECT_EQ(shown, std::vector<std::string>{});
    Damage();
    auto restored = Zrbackup(Join({"-restore", "-password", kPassword}, CloudOptions("s3", "watched")));
    ASSERT_TRUE(Succeeded(restored)) << restored.output;
    EXPECT_EQ(RestoredDifference(before, FullDigest()), "");
    EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(CloudRun, AWrongSecretFailsBeforeTheServicesAreHeld) {
    const std::string result = m_work / "result.ini";
    for (const char* kind : kKinds) {
        for (bool restore : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (restore ? " restore" : " backup"));
            std::vector<std::string> args{"-password", kPassword, "-rsltfile", result};
            if (restore) args.push_back("-restore");
            auto r = Zrbackup(Join(args, CloudOptions(kind, "server1", true)));
            EXPECT_NE(r.output.find("FAILED - The cloud storage refused the credentials"), std::string::npos)
                << r.output;
            EXPECT_EQ(r.output.find("Opening SCM..."), std::string::npos) << "the services were touched:\n" << r.output;
            EXPECT_NE(ReadText(result).find("code=6\r\n"), std::string::npos) << ReadText(result);
            EXPECT_TRUE(ServerRunning());
            EXPECT_TRUE(TmpIsEmpty());
            EXPECT_TRUE(Keys(kind, "server1/").empty());
        }
    }
}

// Old backups in the storage beside decoys: with -numbackups 2 a backup
// keeps itself and the newest earlier one signed under its password. Older
// backups go, signed or not (an unfinished one, without a manifest, too);
// a newer unfinished one, folders planted with later names and manifests
// no password signed, and every name that is not a time-stamped backup
// stay.
TEST_F(CloudRun, RemovalOfOldBackupsKeepsTheNewestSignedOnesAndLeavesDecoys) {
    enum Manifest { kNone, kSigned, kForged };
    const std::vector<std::pair<std::string, Manifest>> present = {
        {"zrbackup2020-01-01#00-00-00", kSigned},       // kept: the newest earlier signed one
        {"2020-01-02#00-00-00", kSigned},               // deleted: no prefix sorts before every prefixed name
        {"zrbackup2019-12-31#00-00-00", kNone},         // deleted: unfinished, older than the oldest kept
        {"zrbackup2020-01-03#00-00-00", kNone},         // stays: unfinished, newer than the oldest kept
        {"zrbackup2020-01-04#00-00-00", kForged},       // stays: not counted, newer than the oldest kept
        {"zrbackup2099-01-01#00-00-00", kForged},       // stays: newer than the run's own backup
        {"zrbackup2020-01-01#00-00-00-copy", kSigned},  // decoys
        {"mybackup2020-01-01#00-00-00", kSigned},
        {"server1", kSigned},
    };
    // A real manifest signed under the run's password, and the same text
    // with a signature that no password gives.
    std::string signedText;
    {
        zrtest::TempDir made;
        std::ofstream(made / "orvsqldb.bkp") << "dump";
        ZRCMPWD::RunKeys keys;
        ZRBK::WriteManifest(made.Path(), kPassword, keys);
        signedText = ReadText(made / ZRBK::kManifestFile);
    }
    std::string forgedText = signedText;
    const size_t at = forgedText.rfind("hmac-sha256 ") + 12;
    forgedText[at] = forgedText[at] == '0' ? '1' : '0';
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        // A backup an earlier test left would count as the newest kept one.
        EmptyStorage(kind);
        auto store = PeerStore(kind);
        for (const auto& [name, manifest] : present) {
            const std::string at = Root(kind) + name + "/";
            store->Put(at + "zrbackup.zip", ZRCLOUD::StringSource("archive"));
            if (manifest != kNone)
                store->Put(at + "zrbackup.manifest", ZRCLOUD::StringSource(manifest == kSigned ? signedText : forgedText));
        }
        // A plain object named like a backup is no folder.
        store->Put(Root(kind) + "zrbackup2018-01-01#00-00-00", ZRCLOUD::StringSource("object"));

        auto r = Zrbackup(Join({"-use_ts", "-numbackups", "2", "-password", kPassword}, CloudOptions(kind, "ignored with -use_ts")));
        ASSERT_TRUE(Succeeded(r)) << r.output;
        std::vector<std::string> left = CloudFolders(kind);
        const auto made = std::find_if(left.begin(), left.end(), [](const std::string& name) {
            return name.starts_with("zrbackup20") && name > "zrbackup2021" && name < "zrbackup2099";
        });
        ASSERT_NE(made, left.end());
        const std::string own = *made;
        left.erase(made);
        EXPECT_EQ(left, (std::vector<std::string>{"mybackup2020-01-01#00-00-00", "server1",
                                                  "zrbackup2020-01-01#00-00-00", "zrbackup2020-01-01#00-00-00-copy",
                                                  "zrbackup2020-01-03#00-00-00", "zrbackup2020-01-04#00-00-00",
                                                  "zrbackup2099-01-01#00-00-00"}));
        EXPECT_NE(r.output.find("Removing the old backup 'zrbackup2019-12-31#00-00-00'..."), std::string::npos)
            << r.output;
        // Decoys and kept backups keep every object.
        EXPECT_EQ(Keys(kind, "server1/").size(), 2u);
        EXPECT_EQ(Keys(kind, "zrbackup2020-01-01#00-00-00/").size(), 2u);
        EXPECT_EQ(Keys(kind, "zrbackup2018-01-01#00-00-00").size(), 1u);

        // -list of the storage says what the manifests say: complete or
        // not, when, and whether the password opens each.
        auto list = Zrbackup(Join({"-list", "-json", "-password", kPassword}, CloudOptions(kind, "")));
        ASSERT_EQ(list.exitCode, 0) << list.output;
        nlohmann::json doc;
        std::istringstream in(list.output);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("{")) doc = nlohmann::json::parse(line);
        std::map<std::string, nlohmann::json> found;
        for (const auto& b : doc["backups"]) found[b["name"]] = b;
        const std::string created = signedText.substr(signedText.find("created ") + 8, 20);
        EXPECT_EQ(found.at(own)["state"], "complete");
        EXPECT_EQ(found.at(own)["password"], "opens");
        EXPECT_EQ(found.at("zrbackup2020-01-01#00-00-00")["created"], created);
        EXPECT_EQ(found.at("zrbackup2020-01-01#00-00-00")["password"], "opens");
        EXPECT_EQ(found.at("zrbackup2020-01-03#00-00-00")["state"], "partial");
        EXPECT_EQ(found.at("zrbackup2020-01-04#00-00-00")["state"], "complete");
        EXPECT_EQ(found.at("zrbackup2020-01-04#00-00-00")["password"], "does-not-open");
    }
}

// An online backup to a cloud storage from an installation on btrfs (a
// snapshot) and on ext4 (a two-pass copy), with the service stand-ins
// writing all the while: the database connection and the password's key
// are made before the services are held, which are held only until the
// database file, the settings and the moment of the data folders are
// taken, so the backup holds one moment; no snapshot is left afterwards
// and the backup restores.
// SIGINT once the archive's first part is up: the upload stops at the next
// part instead of running to its end, the parts sent are given up on the
// store, and the run fails as an interrupted run does, leaving no backup in
// the storage and the installation as it was.
// The sealed backup's archive has a size known before it is packed, so it
// goes up in one request: the stop is taken within the next 16 MB packed,
// and the request is cut off before its last byte.
TEST_F(CloudRun, SigintDuringTheArchiveUploadStopsIt) {
    constexpr std::uint64_t kPartMb = 5, kDataMb = 48;
    {
        // Random, so that the archive keeps the size.
        std::mt19937_64 random(7);
        std::string data(kDataMb << 20, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        std::ofstream(m_installation->Root() + "/data/gsyn/bulk.bin", std::ios::binary).write(data.data(), data.size());
    }
    const std::string before = FullDigest();
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        const bool s3 = std::string(kind) == "s3";
        zrtest::FaultProxy proxy(s3 ? Peers().s3.Port() : Peers().azure.Port());
        ZRPAR::Params values;
        const std::string endpoint = "http://127.0.0.1:" + std::to_string(proxy.Port());
        values.Replace(s3 ? "S3Endpoint" : "AzureEndpoint", s3 ? endpoint : endpoint + "/" + Peers().azure.Account());
        values.Replace(s3 ? "S3PartSizeMB" : "AzureBlockSizeMB", std::int32_t(kPartMb));
        ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
            ->Update("1093", "1.0.0.0", "CloudStorage", values);

        const std::string result = m_work / "result.ini";
        fs::create_directories(Tmp());
        zrtest::processes::BackgroundRun run(
            Program(), Join({"-password", kPassword, "-rsltfile", result}, CloudOptions(kind, "server1")),
            {{"TMPDIR", Tmp()}});
        std::atomic<int> puts = 0;
        proxy.SetPlan([&, pid = run.Pid()](const zrtest::ProxyRequest& r) {
            if (r.method == "PUT" && r.target.find("zrbackup.zip") != std::string::npos && ++puts == 1)
                ::kill(pid, SIGINT);
            return zrtest::Fault::kPass;
        });
        const int status = run.Wait();
        EXPECT_EQ(status, 16) << run.Output();
        EXPECT_NE(run.Output().find("FAILED - The run was interrupted (SIGINT)"), std::string::npos) << run.Output();
        EXPECT_NE(ReadText(result).find("code=16\r\n"), std::string::npos) << ReadText(result);
        // A stop is not tried again.
        EXPECT_EQ(puts, 1);
        EXPECT_TRUE(Keys(kind, "server1/").empty());
        EXPECT_TRUE(ServerRunning());
        EXPECT_TRUE(TmpIsEmpty());
        EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    }
}

class OnlineCloudRun : public CloudRun, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        m_volume.Mount(GetParam(), m_work / "volume", 256);
        if (IsSkipped() || HasFatalFailure()) return;
        CloudRun::SetUp();
    }
    std::string InstallationRoot() override { return m_volume.Root(); }

    zrtest::InstallationVolume m_volume;
};

TEST_P(OnlineCloudRun, HoldsTheServicesOnlyForTheDatabaseAndSettingsAndRestores) {
    const std::string before = FullDigest();
    for (const char* kind : kKinds) {
        SCOPED_TRACE(kind);
        EmptyStorage(kind);
        auto r = Zrbackup(Join({"-use_ts", "-online", "-password", kPassword}, CloudOptions(kind, "ignored with -use_ts")));
        ASSERT_TRUE(Succeeded(r)) << r.output;
        EXPECT_NE(r.output.find("The Administration Server's services were held for "), std::string::npos)
            << r.output;
        const std::string trace = ReadText(m_work / "trace.log");
        const size_t held = trace.rfind("Services held (paused)");
        ASSERT_NE(held, std::string::npos);
        const size_t released = trace.find("Services released, held for", held);
        const size_t uploaded = trace.find("zrbackup.manifest", held);
        ASSERT_NE(released, std::string::npos);
        if (std::string(GetParam()) == "btrfs") EXPECT_LT(released, trace.find("using volume snapshot", held));
        else EXPECT_LT(trace.find("Second pass:", held), released);
        EXPECT_LT(released, uploaded) << "the upload happens while the server runs";
        for (const char* before : {"<- DerivePasswordKey", "Create DB connection"}) {
            EXPECT_NE(trace.rfind(before, held), std::string::npos) << before;
            EXPECT_EQ(trace.find(before, held), std::string::npos) << before << " while the services were held";
        }
        EXPECT_FALSE(m_volume.SnapshotsLeft());
        EXPECT_TRUE(TmpIsEmpty());

        const std::string backup = m_work / (std::string("down-") + kind);
        DownloadBackup(kind, OnlyCloudBackup(kind), backup);
        const long long generation = zrtest::SettingsGeneration(backup);
        EXPECT_GT(generation, 0);
        EXPECT_EQ(zrtest::FileGeneration(backup), generation);
        EXPECT_EQ(zrtest::ChurnGeneration(backup), generation);
        EXPECT_EQ(zrtest::DumpGeneration(backup), generation);
    }

    Damage();
    auto r = Zrbackup(Join({"-restore", "-password", kPassword}, CloudOptions("s3", OnlyCloudBackup("s3"))));
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_TRUE(ServerRunning());
    EXPECT_EQ(RestoredDifference(before, FullDigest()), "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnlineCloudRun, ::testing::Values("btrfs", "ext4"));

}  // namespace

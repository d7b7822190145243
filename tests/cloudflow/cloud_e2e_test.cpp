// Backups to the cloud and back, end to end: the program against the real
// MariaDB, the service stand-ins and the local S3 and Azure Blob peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "cloudflow/cloud_installation.h"
#include "e2e/run_processes.h"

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
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
    }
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

}  // namespace

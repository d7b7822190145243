// The temporary share for a database server on another computer, with a
// private smbd on loopback and the SQL Server model (reached through the
// real ODBC stack) as the server: the decision, whom the share admits and
// from where, a file written and read through it with smbclient, and
// everything undone afterwards — also after the run that made it was
// killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/messages.h"
#include "database/sql_server_host.h"
#include "par/params.h"
#include "prss/storage.h"
#include "share/run_share.h"
#include "share/share.h"
#include "std/file.h"
#include "std/paths.h"
#include "support/run.h"
#include "support/samba_server.h"
#include "support/sql_server_model.h"

namespace {

namespace fs = std::filesystem;
using ZRBK::kShareName;

// A SQL Server on a Windows that still takes guest logons (Server 2016).
ZRBK::SqlServerHost TakesGuests() { return {false, 14393, "SQL1", {}}; }

// The fixture points ZRSUITE_ROOT and TMPDIR at its own temporary folders. Settings writes the
// server's database connection to server storage 3 and, when given a SambaServer, its config and
// include paths as server flags. The ZRBK calls decide from those settings, and from what the
// database server reports, whether a share is made and whom it admits. They then write smbd's
// include or a user share, a folder named kShareName under the temporary folder, and a record at
// ShareRecordPath. The share object undoes all of this when it is destroyed, and
// CleanLeftoverShare undoes what a killed run left. ExpectAllUndone checks that each trace is gone
// and that smbd's "map to guest" is back.
class ShareTest : public ::testing::Test {
protected:
    ShareTest() {
        ::setenv("ZRSUITE_ROOT", m_root.Path().c_str(), 1);
        // The share's folder goes into the temporary folder: this test's
        // own, which the guest account may pass.
        fs::permissions(m_tmp.Path(), fs::perms::owner_all | fs::perms::others_exec);
        ::setenv("TMPDIR", m_tmp.Path().c_str(), 1);
        // Registers the message texts, so the localized errors the tests read through Loc() carry
        // their codes.
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
        ZRSTD::CreateDirectories(ZRSTD::GetSettingsDir(), 0750);
    }

    // The server's settings: its database server and the Samba setup.
    void Settings(const std::string& dbType, const std::string& host, const zrtest::SambaServer* samba, bool include) {
        // Writes section "87" of server storage 3, creating the storage if it is missing, with the
        // connection data and the database name "OrvDB".
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                     ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
        ZRPAR::Params section;
        auto connection = ZRPAR::Params::Create();
        // An empty dbType leaves ZRDBCON_DBTYPE out altogether, as the "(local)" case needs.
        if (!dbType.empty()) connection->Replace("ZRDBCON_DBTYPE", dbType);
        connection->Replace("ZRDBCON_HOST", host);
        section.Replace("ZRSRV_CONNECTION_DATA", connection);
        section.Replace("ZRSRV_DATABASENAME", std::string("OrvDB"));
        storage->Update("1093", "1.0.0.0", "87", section);
        // The Samba flags go to the registry location's ServerFlags. An empty include path makes
        // the share fall back to a user share, as in the "a user share cannot be limited" case.
        if (samba) {
            ZRPAR::Params flags;
            flags.Replace("ZRBACKUP_SambaConfig", samba->Config());
            flags.Replace("ZRBACKUP_SambaInclude", include ? samba->Include() : std::string());
            ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
                ->Update("1093", "1.0.0.0", "ServerFlags", flags);
        }
    }
    // The same storage location that Settings writes to.
    static std::string StoragePath() { return ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3); }

    // The share as the database server sees it: it can write, then read back.
    static bool ServerCanWriteAndRead(const zrtest::SambaServer& samba, const std::string& local) {
        // Puts the file into the share as orvsqldb.bkp and gets it back into local + ".back". It
        // is true only if smbclient succeeds and both files have the same content.
        const std::string copy = local + ".back";
        auto put = samba.Client(kShareName, "put " + local + " orvsqldb.bkp; get orvsqldb.bkp " + copy);
        return put.exitCode == 0 && zrtest::ReadAll(copy) == zrtest::ReadAll(local);
    }

    static std::string UserShares(const zrtest::SambaServer& samba) {
        // Lists this smbd's user shares with `net usershare`. ExpectAllUndone checks that
        // "zrzqshare" is no longer among them.
        return zrtest::Run("/usr/bin/net", {"-s", samba.Config(), "usershare", "list"}).output;
    }

    // Nothing of the share is left: not served, no folder, no record, the
    // include empty, smbd's guest handling as before.
    void ExpectAllUndone(const zrtest::SambaServer& samba, const std::string& folder, const std::string& mapToGuest) {
        // A failing `ls` shows that smbd no longer serves the share.
        EXPECT_NE(samba.Client(kShareName, "ls").exitCode, 0);
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_FALSE(fs::exists(ZRBK::ShareRecordPath()));
        EXPECT_EQ(zrtest::ReadAll(samba.Include()), "");
        EXPECT_EQ(UserShares(samba).find("zrzqshare"), std::string::npos);
        // The global guest mapping must be back to the value the server started with, whatever the
        // share set it to while it lived.
        EXPECT_EQ(samba.Parameter("map to guest"), mapToGuest);
    }

    zrtest::TempDir m_root;
    zrtest::TempDir m_work;
    zrtest::TempDir m_tmp;
};

// Each case calls SetupShare for a backup. If it returns without throwing, the result must be null
// and the case must expect no message. If it throws, the localized code must match: 44 for a
// remote SQL Server when ZRBACKUP_DisableAI is true.
TEST_F(ShareTest, OnlyASqlServerOnAnotherComputerGetsAShare) {
    struct Case {
        const char* name;
        const char* dbType;
        std::string host;
        bool disableAi;
        int message;  // 0: no share and no error
    } cases[] = {
        {"MySQL elsewhere", "MYSQL", "db.corp.example", false, 0},
        {"this computer by name", "MSSQLSRV", "LOCALHOST\\SQLEXPRESS", false, 0},
        {"(local)", "", "(local)", false, 0},
        {"a loopback address with a port", "MSSQLSRV", "127.0.0.1,1433", false, 0},
        {"elsewhere, shares not allowed (the default)", "MSSQLSRV", "db.corp.example\\FD", true, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings(c.dbType, c.host, nullptr, false);
        // A true ZRBACKUP_DisableAI means shares are not allowed for a remote server.
        if (!c.disableAi) ZRPRSS::SaveServerFlag("ZRBACKUP_DisableAI", false);
        else ZRPRSS::SaveServerFlag("ZRBACKUP_DisableAI", true);
        try {
            EXPECT_EQ(ZRBK::SetupShare(StoragePath(), false), nullptr);
            EXPECT_EQ(c.message, 0);
        } catch (const ZRSTD::Error& err) {
            ASSERT_TRUE(err.Loc()) << err.what();
            EXPECT_EQ(err.Loc()->code, c.message);
        }
    }
}

TEST_F(ShareTest, AShareForTheDatabaseServerIsServedAndUndoneCompletely) {
    ZR_REQUIRE_SAMBA();
    // Runs once with smbd starting from "Never" and once from "Bad User". Either way the share
    // must switch the mapping to "Bad User" and put the starting value back afterwards.
    for (const char* mapToGuest : {"Never", "Bad User"}) {
        SCOPED_TRACE(mapToGuest);
        zrtest::SambaServer samba(mapToGuest);
        ASSERT_TRUE(samba.Started());
        Settings("MSSQLSRV", "127.0.0.1", &samba, true);
        const std::string local = m_work / "orvsqldb.bkp";
        std::ofstream(local) << "database of the server on the other computer";
        std::string folder;
        {
            auto share = ZRBK::ShareForServer("127.0.0.1", TakesGuests(), false);
            folder = share->GetFolder();
            // The last part of the UNC path, after its final backslash, must be kShareName.
            EXPECT_EQ(share->GetUNC().substr(share->GetUNC().rfind('\\') + 1), kShareName);
            EXPECT_TRUE(ServerCanWriteAndRead(samba, local));
            EXPECT_EQ(zrtest::ReadAll(folder + "/orvsqldb.bkp"), zrtest::ReadAll(local));
            // Guests come in while the share lives.
            EXPECT_EQ(samba.Parameter("map to guest"), "Bad User");
            EXPECT_TRUE(fs::exists(ZRBK::ShareRecordPath()));
        }
        ExpectAllUndone(samba, folder, mapToGuest);
    }
}

TEST_F(ShareTest, OnlyTheServerAndItsReplicasReachTheShareAndARestoreReadsOnly) {
    ZR_REQUIRE_SAMBA();
    zrtest::SambaServer samba("Never");
    ASSERT_TRUE(samba.Started());
    Settings("MSSQLSRV", "192.0.2.7", &samba, true);
    {
        // A server at another address: 127.0.0.1 is not let in.
        auto share = ZRBK::ShareForServer("192.0.2.7", TakesGuests(), false);
        EXPECT_EQ(samba.Parameter("hosts allow", kShareName), "192.0.2.7");
        auto r = samba.Client(kShareName, "ls");
        EXPECT_NE(r.exitCode, 0) << r.output;
    }
    {
        // Its replicas or partner (one at 127.0.0.1, one that no name
        // service knows) are let in too, the listener's address as well.
        ZRBK::SqlServerHost server = TakesGuests();
        server.servers = {"SQL1", "127.0.0.1,1433", "192.0.2.8\\FD", "TCP://nowhere.invalid:5022"};
        auto share = ZRBK::ShareForServer("192.0.2.7", server, false);
        EXPECT_EQ(samba.Parameter("hosts allow", kShareName), "192.0.2.7 127.0.0.1 192.0.2.8");
        auto r = samba.Client(kShareName, "ls");
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    {
        const std::string local = m_work / "orvsqldb.bkp";
        std::ofstream(local) << "the backup's database";
        // A restore share (third argument true) is read-only for the server. Put places the backup
        // in it, the server can get the file but cannot put one.
        auto share = ZRBK::ShareForServer("127.0.0.1", TakesGuests(), true);
        share->Put(local);
        auto get = samba.Client(kShareName, "get orvsqldb.bkp " + m_work / "got");
        EXPECT_EQ(get.exitCode, 0) << get.output;
        EXPECT_EQ(zrtest::ReadAll(m_work / "got"), "the backup's database");
        EXPECT_NE(samba.Client(kShareName, "put " + local + " other.bkp").exitCode, 0);
    }
    // The share's folder is kShareName under the temporary folder, which TMPDIR points at the
    // fixture's own folder.
    ExpectAllUndone(samba, (fs::temp_directory_path() / kShareName).string(), "Never");
}

// What the share admits is decided from what the server says of itself
// (its @@VERSION and computer name, asked through the real ODBC stack) and
// from smbd's configuration, before anything is written.
TEST_F(ShareTest, WhomTheShareAdmitsIsDecidedBeforeAnythingIsWritten) {
    ZR_REQUIRE_SAMBA();
    // kNoShare means no share and no error, kGuests a guest-only share, kAccounts a share limited
    // to named accounts. kRefused is the kTextShareUnusable error, and kNoUserShare is any other
    // error.
    enum Outcome { kNoShare, kGuests, kAccounts, kRefused, kNoUserShare };
    struct Case {
        const char* name;
        zrtest::SqlPlatform platform;
        const char* windows;
        unsigned build;
        bool domainMember;       // smbd: security = ads
        bool include;            // a private include, else user shares
        const char* guestFlag;   // ZRBACKUP_ShareGuestAllowed, "" unset
        const char* account;     // ZRBACKUP_ShareAccount, "" unset
        Outcome outcome;
        const char* validUsers;  // kAccounts: as smbd reads it
        std::vector<std::string> replicas = {};  // further servers of the database's group
    } cases[] = {
        {"a server on Linux needs no share", zrtest::SqlPlatform::Linux, "", 0, false, true, "", "", kNoShare, ""},
        {"Windows Server 2016 takes guests", zrtest::SqlPlatform::Windows, "Windows Server 2016 Datacenter", 14393, false, true, "", "", kGuests, ""},
        {"Windows 10 1703 takes guests", zrtest::SqlPlatform::Windows, "Windows 10 Enterprise", 15063, false, true, "", "", kGuests, ""},
        {"Windows 10 1709 refuses guests", zrtest::SqlPlatform::Windows, "Windows 10 Enterprise", 16299, false, true, "", "", kRefused, ""},
        {"Windows Server 2019 refuses guests", zrtest::SqlPlatform::Windows, "Windows Server 2019 Standard", 17763, false, true, "", "", kRefused, ""},
        {"a Windows that names no build", zrtest::SqlPlatform::Windows, "Windows Server 2022 Standard", 0, false, true, "", "", kRefused, ""},
        {"the administrator allows guests", zrtest::SqlPlatform::Windows, "Windows Server 2022 Standard", 20348, false, true, "1", "", kGuests, ""},
        {"the flag off is no allowance", zrtest::SqlPlatform::Windows, "Windows Server 2022 Standard", 20348, false, true, "0", "", kRefused, ""},
        {"a domain member admits the computer account", zrtest::SqlPlatform::Windows, "Windows Server 2022 Standard", 20348, true, true, "", "", kAccounts, "CORP\\SQL1$"},
        {"and the computer accounts of the replicas", zrtest::SqlPlatform::Windows, "Windows Server 2022 Standard", 20348, true, true, "", "", kAccounts, "CORP\\SQL1$ CORP\\SQLNODE2$", {"sqlnode2.corp.invalid\\FD", "127.0.0.1,1433"}},
        {"a domain member admits the named service account", zrtest::SqlPlatform::Windows, "Windows Server 2025 Standard", 26100, true, true, "", "CORP\\svc-sql, CORP\\svc sql2", kAccounts, "CORP\\svc-sql \"CORP\\svc sql2\""},
        {"an account that is no DOMAIN\\name", zrtest::SqlPlatform::Windows, "Windows Server 2022 Standard", 20348, true, true, "", "svc\"sql", kNoUserShare, ""},
        {"a user share cannot be limited", zrtest::SqlPlatform::Windows, "Windows Server 2016 Datacenter", 14393, false, false, "", "", kNoUserShare, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A domain member gets "security = ads", a realm and a workgroup in smbd's config.
        zrtest::SambaServer samba("Never", c.domainMember ? "   security = ads\n   realm = CORP.EXAMPLE\n   workgroup = CORP\n" : "");
        ASSERT_TRUE(samba.Started());
        Settings("MSSQLSRV", "127.0.0.1", &samba, c.include);
        // An empty text or a flag that is off counts as no flag.
        ZRPRSS::SaveServerFlag("ZRBACKUP_ShareGuestAllowed", std::string(c.guestFlag) == "1");
        ZRPAR::Params flags;
        flags.Replace("ZRBACKUP_ShareAccount", std::string(c.account));
        ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
            ->Update("1093", "1.0.0.0", "ServerFlags", flags);

        zrtest::SqlServerModel model("sql1", c.platform);
        model.Windows(c.windows, c.build);
        model.AddDatabase("OrvDB");
        model.AddLogin("zrsrv", "secret", {"sysadmin"});
        // The model answers through ODBC. AskSqlServerHost reads its Windows build, computer name
        // and group servers, and the case's replicas are then added to those servers.
        auto storage = ZRDB_CreateDbConnStorageSingle(*model.ConnectionParams("zrsrv", "secret", "OrvDB"));
        ZRBK::SqlServerHost server = ZRBK::AskSqlServerHost(*storage->GetConnection(), "OrvDB");
        storage->Close();
        server.servers.insert(server.servers.end(), c.replicas.begin(), c.replicas.end());
        EXPECT_EQ(server.windowsBuild, c.build);

        std::string folder;
        try {
            auto share = ZRBK::ShareForServer("127.0.0.1", server, false);
            // Only kGuests and kAccounts may produce a share. For kNoShare a null result skips
            // ExpectAllUndone, because nothing was made.
            EXPECT_EQ(share != nullptr, c.outcome == kGuests || c.outcome == kAccounts);
            if (!share) continue;
            folder = share->GetFolder();
            if (c.outcome == kGuests) {
                EXPECT_EQ(samba.Parameter("guest only", kShareName), "Yes");
                EXPECT_EQ(samba.Parameter("valid users", kShareName), "");
                EXPECT_EQ(samba.Client(kShareName, "ls").exitCode, 0);
            } else {
                // No domain answers here: only the configuration smbd reads
                // can be checked, and that an unknown login is turned away.
                EXPECT_EQ(samba.Parameter("guest ok", kShareName), "No");
                EXPECT_EQ(samba.Parameter("valid users", kShareName), c.validUsers);
                // Named accounts are let in, but files are written as smbd's guest account, and
                // guest mapping stays off.
                EXPECT_EQ(samba.Parameter("force user", kShareName), samba.Parameter("guest account"));
                EXPECT_EQ(samba.Parameter("map to guest"), "Never");
                EXPECT_NE(samba.Client(kShareName, "ls").exitCode, 0);
            }
        } catch (const ZRSTD::Error& err) {
            // A refusal must name the database host as its first message parameter. Whatever the
            // error, no record, no folder and no include text may exist.
            EXPECT_TRUE(c.outcome == kRefused || c.outcome == kNoUserShare) << err.what();
            if (c.outcome == kRefused) {
                ASSERT_TRUE(err.Loc()) << err.what();
                EXPECT_EQ(err.Loc()->code, ZRBK::kTextShareUnusable);
                EXPECT_EQ(err.Loc()->params.at(0), "127.0.0.1");
            }
            // Refused before anything was written.
            EXPECT_FALSE(fs::exists(ZRBK::ShareRecordPath()));
            EXPECT_FALSE(fs::exists(fs::temp_directory_path() / kShareName));
            EXPECT_EQ(zrtest::ReadAll(samba.Include()), "");
            continue;
        }
        ExpectAllUndone(samba, folder, "Never");
    }
}

// A child process makes the share, reports it through the pipe and waits. SIGKILL stops it without
// running the share's undo, so the share is still served and guests are still mapped.
// CleanLeftoverShare must then remove all of it.
TEST_F(ShareTest, TheNextRunUndoesTheShareOfARunThatWasKilled) {
    ZR_REQUIRE_SAMBA();
    zrtest::SambaServer samba("Never");
    ASSERT_TRUE(samba.Started());
    Settings("MSSQLSRV", "127.0.0.1", &samba, true);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        ::close(ready[0]);
        // The child writes its byte only after the share exists. `_exit` keeps it from running the
        // fixture's and gtest's teardown in the child.
        try {
            auto share = ZRBK::ShareForServer("127.0.0.1", TakesGuests(), false);
            (void)!::write(ready[1], "y", 1);
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char answer = 0;
    // Blocks until the child reports. A child that threw exits without writing, the read returns 0
    // and the assertion fails.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(samba.Client(kShareName, "ls").exitCode, 0);
    ::kill(run, SIGKILL);
    int status = 0;
    ::waitpid(run, &status, 0);
    // The killed run could undo nothing: the share is still served.
    EXPECT_EQ(samba.Client(kShareName, "ls").exitCode, 0);
    EXPECT_EQ(samba.Parameter("map to guest"), "Bad User");

    ZRBK::CleanLeftoverShare();
    ExpectAllUndone(samba, (fs::temp_directory_path() / kShareName).string(), "Never");
}

// The SambaServer's scope ends before the call, so smbd is gone. ShareForServer must throw a "No
// Samba server" error and leave neither a record nor a folder.
TEST_F(ShareTest, WithoutARunningSmbdNothingIsLeft) {
    ZR_REQUIRE_SAMBA();
    std::string config;
    {
        zrtest::SambaServer samba("Never");
        config = samba.Config();
        Settings("MSSQLSRV", "127.0.0.1", &samba, true);
    }
    try {
        ZRBK::ShareForServer("127.0.0.1", TakesGuests(), false);
        ADD_FAILURE() << "a share was made without smbd";
    } catch (const ZRSTD::Error& err) {
        EXPECT_NE(std::string(err.what()).find("No Samba server"), std::string::npos) << err.what();
    }
    EXPECT_FALSE(fs::exists(ZRBK::ShareRecordPath()));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / kShareName));
}

// RunShare for a restore, with shares allowed, must throw an error naming the host it could not
// ask, before it writes a record, a folder or the include. The backup file in the place's folder
// must stay as it was.
TEST_F(ShareTest, ARunWhoseServerCannotBeAskedIsRefusedBeforeAnythingIsWritten) {
    ZR_REQUIRE_SAMBA();
    zrtest::SambaServer samba("Never");
    ASSERT_TRUE(samba.Started());
    Settings("MSSQLSRV", "192.0.2.7", &samba, true);  // no route to it
    ZRPRSS::SaveServerFlag("ZRBACKUP_DisableAI", false);
    ZRBK::BackupPlace place;
    place.restore = true;
    place.folder = m_work.Path();
    std::ofstream(m_work / "orvsqldb.bkp") << "the backup's database";
    try {
        ZRBK::RunShare share(place, false, false);
        ADD_FAILURE() << "a share was made for a server that was never asked";
    } catch (const ZRSTD::Error& err) {
        EXPECT_NE(std::string(err.what()).find("192.0.2.7"), std::string::npos) << err.what();
    }
    EXPECT_FALSE(fs::exists(ZRBK::ShareRecordPath()));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / kShareName));
    EXPECT_EQ(zrtest::ReadAll(samba.Include()), "");
    EXPECT_EQ(zrtest::ReadAll(m_work / "orvsqldb.bkp"), "the backup's database");
}

}  // namespace

// The temporary share for a database server on another computer, with a
// private smbd on loopback: the decision, a share through the private
// include and through a user share, a file written and read through it
// with smbclient, and everything undone afterwards — also after the run
// that made it was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/messages.h"
#include "par/params.h"
#include "prss/storage.h"
#include "share/run_share.h"
#include "share/share.h"
#include "std/file.h"
#include "std/paths.h"
#include "support/run.h"
#include "support/samba_server.h"

namespace {

namespace fs = std::filesystem;
using ZRBKP_FFS::kShareName;

class ShareTest : public ::testing::Test {
protected:
    ShareTest() {
        ::setenv("ZRSUITE_ROOT", m_root.Path().c_str(), 1);
        // The share's folder goes into the temporary folder: this test's
        // own, which the guest account may pass.
        fs::permissions(m_tmp.Path(), fs::perms::owner_all | fs::perms::others_exec);
        ::setenv("TMPDIR", m_tmp.Path().c_str(), 1);
        ZRERR::InitModuleLocalizationDefaults(ZRBCKP::kModule, ZRBCKP::AllTexts());
        ZRSTD::CreateDirectories(ZRSTD::GetSettingsDir(), 0750);
    }

    // The server's settings: its database server and the Samba setup.
    void Settings(const std::string& dbType, const std::string& host, const zrtest::SambaServer* samba, bool include) {
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                     ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
        ZRPAR::Params section;
        auto connection = ZRPAR::Params::Create();
        if (!dbType.empty()) connection->Replace("ZRDBCON_DBTYPE", dbType);
        connection->Replace("ZRDBCON_HOST", host);
        section.Replace("ZRSRV_CONNECTION_DATA", connection);
        section.Replace("ZRSRV_DATABASENAME", std::string("OrvDB"));
        storage->Update("1093", "1.0.0.0", "87", section);
        if (samba) {
            ZRPAR::Params flags;
            flags.Replace("ZRBACKUP_SambaConfig", samba->Config());
            flags.Replace("ZRBACKUP_SambaInclude", include ? samba->Include() : std::string());
            ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
                ->Update("1093", "1.0.0.0", "ServerFlags", flags);
        }
    }
    static std::string StoragePath() { return ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3); }

    // The share as the database server sees it: it can write, then read back.
    static bool ServerCanWriteAndRead(const zrtest::SambaServer& samba, const std::string& local) {
        const std::string copy = local + ".back";
        auto put = samba.Client(kShareName, "put " + local + " orvsqldb.bkp; get orvsqldb.bkp " + copy);
        return put.exitCode == 0 && zrtest::ReadAll(copy) == zrtest::ReadAll(local);
    }

    static std::string UserShares(const zrtest::SambaServer& samba) {
        return zrtest::Run("/usr/bin/net", {"-s", samba.Config(), "usershare", "list"}).output;
    }

    // Nothing of the share is left: not served, no folder, no record, the
    // include empty, smbd's guest handling as before.
    void ExpectAllUndone(const zrtest::SambaServer& samba, const std::string& folder, const std::string& mapToGuest) {
        EXPECT_NE(samba.Client(kShareName, "ls").exitCode, 0);
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_FALSE(fs::exists(ZRBKP_FFS::ShareRecordPath()));
        EXPECT_EQ(zrtest::ReadAll(samba.Include()), "");
        EXPECT_EQ(UserShares(samba).find("zrzqshare"), std::string::npos);
        EXPECT_EQ(samba.Parameter("map to guest"), mapToGuest);
    }

    zrtest::TempDir m_root;
    zrtest::TempDir m_work;
    zrtest::TempDir m_tmp;
};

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
        if (!c.disableAi) ZRSRV::SaveServerFlag("ZRBACKUP_DisableAI", false);
        else ZRSRV::SaveServerFlag("ZRBACKUP_DisableAI", true);
        try {
            EXPECT_EQ(ZRBKP_FFS::SetupShare(StoragePath(), false), nullptr);
            EXPECT_EQ(c.message, 0);
        } catch (const ZRERR::Error& err) {
            ASSERT_TRUE(err.Loc()) << err.what();
            EXPECT_EQ(err.Loc()->code, c.message);
        }
    }
}

TEST_F(ShareTest, AShareForTheDatabaseServerIsServedAndUndoneCompletely) {
    ZR_REQUIRE_SAMBA();
    struct Case {
        const char* name;
        const char* mapToGuest;
        bool include;
    } cases[] = {{"private include", "Never", true}, {"user share", "Bad User", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zrtest::SambaServer samba(c.mapToGuest);
        ASSERT_TRUE(samba.Started());
        Settings("MSSQLSRV", "127.0.0.1", &samba, c.include);
        const std::string local = m_work / "orvsqldb.bkp";
        std::ofstream(local) << "database of the server on the other computer";
        std::string folder;
        {
            auto share = ZRBKP_FFS::ShareWithHost("127.0.0.1", false);
            folder = share->GetFolder();
            EXPECT_EQ(share->GetUNC().substr(share->GetUNC().rfind('\\') + 1), kShareName);
            EXPECT_TRUE(ServerCanWriteAndRead(samba, local));
            EXPECT_EQ(zrtest::ReadAll(folder + "/orvsqldb.bkp"), zrtest::ReadAll(local));
            // Guests come in while the share lives.
            EXPECT_EQ(samba.Parameter("map to guest"), "Bad User");
            EXPECT_TRUE(fs::exists(ZRBKP_FFS::ShareRecordPath()));
        }
        ExpectAllUndone(samba, folder, c.mapToGuest);
    }
}

TEST_F(ShareTest, TheIncludedShareServesTheDatabaseServersHostOnlyAndARestoreReadOnly) {
    ZR_REQUIRE_SAMBA();
    zrtest::SambaServer samba("Never");
    ASSERT_TRUE(samba.Started());
    Settings("MSSQLSRV", "192.0.2.7", &samba, true);
    ZRSRV::SaveServerFlag("ZRBACKUP_DisableAI", false);
    {
        // The decision, then a share for that host: 127.0.0.1 is not let in.
        auto share = ZRBKP_FFS::SetupShare(StoragePath(), false);
        ASSERT_NE(share, nullptr);
        EXPECT_NE(zrtest::ReadAll(samba.Include()).find("hosts allow = 192.0.2.7"), std::string::npos);
        auto r = samba.Client(kShareName, "ls");
        EXPECT_NE(r.exitCode, 0) << r.output;
    }
    {
        const std::string local = m_work / "orvsqldb.bkp";
        std::ofstream(local) << "the backup's database";
        auto share = ZRBKP_FFS::ShareWithHost("127.0.0.1", true);
        share->Put(local);
        auto get = samba.Client(kShareName, "get orvsqldb.bkp " + m_work / "got");
        EXPECT_EQ(get.exitCode, 0) << get.output;
        EXPECT_EQ(zrtest::ReadAll(m_work / "got"), "the backup's database");
        EXPECT_NE(samba.Client(kShareName, "put " + local + " other.bkp").exitCode, 0);
    }
    ExpectAllUndone(samba, (fs::temp_directory_path() / kShareName).string(), "Never");
}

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
        try {
            auto share = ZRBKP_FFS::ShareWithHost("127.0.0.1", false);
            (void)!::write(ready[1], "y", 1);
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(samba.Client(kShareName, "ls").exitCode, 0);
    ::kill(run, SIGKILL);
    int status = 0;
    ::waitpid(run, &status, 0);
    // The killed run could undo nothing: the share is still served.
    EXPECT_EQ(samba.Client(kShareName, "ls").exitCode, 0);
    EXPECT_EQ(samba.Parameter("map to guest"), "Bad User");

    ZRBKP_FFS::CleanLeftoverShare();
    ExpectAllUndone(samba, (fs::temp_directory_path() / kShareName).string(), "Never");
}

TEST_F(ShareTest, WithoutARunningSmbdNothingIsLeft) {
    ZR_REQUIRE_SAMBA();
    std::string config;
    {
        zrtest::SambaServer samba("Never");
        config = samba.Config();
        Settings("MSSQLSRV", "127.0.0.1", &samba, true);
    }
    try {
        ZRBKP_FFS::ShareWithHost("127.0.0.1", false);
        ADD_FAILURE() << "a share was made without smbd";
    } catch (const ZRERR::Error& err) {
        EXPECT_NE(std::string(err.what()).find("No Samba server"), std::string::npos) << err.what();
    }
    EXPECT_FALSE(fs::exists(ZRBKP_FFS::ShareRecordPath()));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / kShareName));
}

TEST_F(ShareTest, ARunWorksThroughTheShareWhileItLasts) {
    ZR_REQUIRE_SAMBA();
    zrtest::SambaServer samba("Never");
    ASSERT_TRUE(samba.Started());
    Settings("MSSQLSRV", "192.0.2.7", &samba, true);
    ZRSRV::SaveServerFlag("ZRBACKUP_DisableAI", false);
    // A restore's database file goes into the share at once, for the
    // database server to read; the run names the share while it lasts.
    ZRBK::RunRequest request;
    request.bRestore = true;
    request.wstrBackupPath = m_work.Path();
    std::ofstream(m_work / "orvsqldb.bkp") << "the backup's database";
    std::string folder;
    {
        ZRBKP_FFS::RunShare share(request);
        folder = request.wstrShareFolder;
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(request.wstrShareUnc.substr(request.wstrShareUnc.rfind('\\') + 1), kShareName);
        EXPECT_EQ(zrtest::ReadAll(folder + "/orvsqldb.bkp"), "the backup's database");
        EXPECT_NE(zrtest::ReadAll(samba.Include()).find("read only = yes"), std::string::npos);
    }
    EXPECT_TRUE(request.wstrShareFolder.empty());
    EXPECT_TRUE(request.wstrShareUnc.empty());
    ExpectAllUndone(samba, folder, "Never");
    // The backup folder keeps its file.
    EXPECT_EQ(zrtest::ReadAll(m_work / "orvsqldb.bkp"), "the backup's database");
}

}  // namespace

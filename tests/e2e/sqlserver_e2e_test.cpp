// A whole backup and restore of an installation whose database is on SQL
// Server: the real zrbackup binary, the installation's services under
// their own supervisord, and the SQL Server model of tests/support as a
// server on Linux on this computer (it names this computer's files by
// their own paths), holding the installation's database.
#include <gtest/gtest.h>

#include "e2e/e2e_installation.h"
#include "support/sql_server_model.h"

namespace {

namespace fs = std::filesystem;

const std::string kDbPassword = "db pass; with \"quotes\" ä";

class SqlServerE2E : public ::testing::Test, protected zrtest::InstallationRuns {
protected:
    // The services stop before the installation's folder goes with this
    // fixture's members.
    ~SqlServerE2E() override { StopServices(); }

    void SetUp() override {
        m_root = m_installation.Path();
        ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
        auto r = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"),
                             {"init", "--root", m_root, "--db-type", "MSSQLSRV", "--db-host", "127.0.0.1", "--db-port",
                              std::to_string(model.Port()), "--db-login", "zrsrv", "--db-password", kDbPassword});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The database server runs on this computer; its account here.
        ZRPAR::Params flags;
        flags.Replace("ZRBACKUP_DbServerAccount", std::string("nobody"));
        // The authority of the server's certificate (the test programs' own).
        flags.Replace("ZRDBADO_CaFile", zrtest::LoopbackCertificate().certificate);
        ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
            ->Update("1093", "1.0.0.0", "ServerFlags", flags);
        HoldTheDatabase();
        StartServices();
    }

    void HoldTheDatabase() {
        model.AddLogin("zrsrv", kDbPassword, {"sysadmin"});
        model.AddDatabase("zrsrv_db");
        model.Alter("zrsrv_db", [](auto& db) { db.content = "the database, generation 1"; });
        model.Mount("", "");  // every path as this computer names it
    }

    std::string Database() const { return model.Database("zrsrv_db")->content; }
    void SetDatabase(const std::string& content) {
        model.Alter("zrsrv_db", [&](auto& db) { db.content = content; });
    }

    static std::string Part(const std::string& digest, const std::string& prefix) {
        std::istringstream in(digest);
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) kept += line + "\n";
        return kept;
    }

    zrtest::TempDir m_installation;
    zrtest::SqlServerModel model{"sql1", zrtest::SqlPlatform::Linux};
};

TEST_F(SqlServerE2E, BackupAndRestoreThroughTheDatabaseServer) {
    const std::string before = FullDigest();
    const std::string folder = Backup();
    ASSERT_TRUE(fs::exists(folder + "/orvsqldb.bkp"));
    // The installation's protected password reached the server.
    ASSERT_FALSE(model.Tds().Logins().empty());
    EXPECT_EQ(model.Tds().Logins()[0].password, kDbPassword);

    SetDatabase("the database, damaged");
    model.AddClient("zrsrv_db", 1);  // a client that connects again at once
    fs::remove_all(m_root + "/data/gsyn");
    auto r = Zrbackup({"-restore", "-path", folder, "-password", zrtest::kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(Database(), "the database, generation 1");
    EXPECT_EQ(model.Database("zrsrv_db")->access, "MULTI_USER");
    // (A restore gives the server a new id: its settings differ on purpose.)
    EXPECT_EQ(DigestDifference(Part(before, "folders: "), Part(FullDigest(), "folders: ")), "");
    // The client had taken the database back once: the restore tried again.
    ASSERT_EQ(model.Refusals().size(), 1u);
    EXPECT_EQ(model.Refusals()[0].substr(0, 5), "3101:");
    EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
}

TEST_F(SqlServerE2E, AFailedRestorePutsTheDatabaseBackFromItsSafetyCopy) {
    const std::string folder = Backup();
    SetDatabase("the database, generation 2");
    const std::string before = FullDigest();
    // A client that takes the database back twice: both tries of the restore find it in use.
    model.AddClient("zrsrv_db", 2);
    auto r = Zrbackup({"-restore", "-path", folder, "-password", zrtest::kPassword});
    EXPECT_EQ(r.exitCode, 8) << r.output;
    EXPECT_NE(r.output.find("rolled back"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("error code 3101"), std::string::npos) << r.output;
    // The database server put its own copy back.
    EXPECT_EQ(Database(), "the database, generation 2");
    EXPECT_EQ(model.Database("zrsrv_db")->access, "MULTI_USER");
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
}

}  // namespace

// A whole backup and restore of an installation whose database is on SQL
// Server: the real zrbackup binary, the installation's services under
// their own supervisord, and the scripted SQL Server of tests/support in
// this test, which keeps "the database" as a text: BACKUP DATABASE writes
// it into the file the statement names, RESTORE DATABASE reads it back
// from there.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "e2e/e2e_installation.h"
#include "sqlserver/sql_step_fixture.h"

namespace {

namespace fs = std::filesystem;
using zrtest::TdsColumn;
using zrtest::TdsReply;
using zrtest::TdsType;
using Steps = std::vector<std::string>;

const std::string kDbPassword = "db pass; with \"quotes\" ä";

class SqlServerE2E : public ::testing::Test, protected zrtest::InstallationRuns {
protected:
    void SetUp() override {
        m_root = m_installation.Path();
        ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
        auto r = zrtest::Run(zrtest::BinaryPath("tools/zrsuite/zrsuite"),
                             {"init", "--root", m_root, "--db-type", "MSSQLSRV", "--db-host", "127.0.0.1", "--db-port",
                              std::to_string(server.Port()), "--db-login", "zrsrv", "--db-password", kDbPassword});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The database server runs on this computer; its account here.
        ZRPAR::Params flags;
        flags.Replace("ZRBACKUP_DbServerAccount", std::string("nobody"));
        ZRPRSS::CreateSettingsStorage(ZRPRSS::GetRegistryLocation(), ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite)
            ->Update("1093", "1.0.0.0", "ServerFlags", flags);
        Script();
        StartServices();
    }

    void Script() {
        const TdsColumn text{"t"}, count{"n", TdsType::Int};
        server.On("@@VERSION", TdsReply().Rows({text}, {{"Microsoft SQL Server 2022 - 16.0.1000.6 on Windows"}}));
        server.On("SERVERPROPERTY\\('ProductVersion'\\)", TdsReply().Rows({text, count}, {{"16.0.1000.6", "3"}}));
        server.On("dm_hadr_database_replica_states", TdsReply().Rows({count}, {{"0"}}));
        server.On("sys\\.database_mirroring WHERE database_id", TdsReply().Rows({count}, {{"0"}}));
        server.On("sysprocesses", TdsReply().Rows({{"spid", TdsType::Int}}, {}));
        server.On("DATABASEPROPERTYEX", TdsReply().Rows({text, text}, {{"zrsrv_db", "ONLINE"}}));
        server.On("FROM sys\\.databases WHERE name", TdsReply().Rows({text}, {{"zrsrv_db"}}));
        server.On("sys\\.master_files", TdsReply().Rows({text, text, text}, {{"zrsrv_db", "C:\\Data\\zrsrv_db.mdf", "ROWS"},
                                                                          {"zrsrv_db_log", "C:\\Data\\zrsrv_db_log.ldf", "LOG"}}));
        server.On("^RESTORE FILELISTONLY", TdsReply().Rows({text, text, text}, {{"zrsrv_db", "C:\\Old\\a.mdf", "D"},
                                                                             {"zrsrv_db_log", "C:\\Old\\a.ldf", "L"}}));
        server.On("^BACKUP DATABASE", [this](const std::string& statement) {
            std::ofstream(zrtest::LiteralAfter(statement, "TO DISK="), std::ios::binary) << Database();
            return TdsReply().Info(3014, "BACKUP DATABASE successfully processed.");
        });
        server.On("^RESTORE DATABASE", [this](const std::string& statement) {
            std::lock_guard lock(m_lock);
            if (m_failRestores > 0) {
                --m_failRestores;
                return TdsReply().Error(3201, "Cannot open backup device. Operating system error 5.");
            }
            m_database = zrtest::ReadAll(zrtest::LiteralAfter(statement, "FROM DISK="));
            return TdsReply().Info(3014, "RESTORE DATABASE successfully processed.");
        });
    }

    std::string Database() {
        std::lock_guard lock(m_lock);
        return m_database;
    }
    void SetDatabase(const std::string& content) {
        std::lock_guard lock(m_lock);
        m_database = content;
    }

    static std::string Part(const std::string& digest, const std::string& prefix) {
        std::istringstream in(digest);
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) kept += line + "\n";
        return kept;
    }

    // The statements so far; the safety copy's folder (a time stamp) as "<copy>".
    Steps Sent() const {
        Steps steps = zrtest::Tagged(server.Statements());
        const std::regex copy(std::regex_replace(m_root + "/rollback/", std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              "[0-9#-]+");
        for (auto& s : steps) s = std::regex_replace(s, copy, "<copy>");
        return steps;
    }

    zrtest::TempDir m_installation;
    zrtest::TdsServer server;
    std::mutex m_lock;
    std::string m_database = "the database, generation 1";
    int m_failRestores = 0;
};

TEST_F(SqlServerE2E, BackupAndRestoreThroughTheDatabaseServer) {
    const std::string before = FullDigest();
    const std::string folder = Backup();
    EXPECT_EQ(ReadText(folder + "/orvsqldb.bkp"), "the database, generation 1");
    EXPECT_EQ(Sent(), (Steps{"<version>", "<labels>", "DBCC CHECKDB('zrsrv_db') WITH NO_INFOMSGS;", "<alwayson?>",
                             "<mirrored?>", "use master", "<linux?>",
                             "BACKUP DATABASE [zrsrv_db] TO DISK='" + folder + "/orvsqldb.bkp'"}));
    // The installation's protected password reached the server.
    ASSERT_FALSE(server.Logins().empty());
    EXPECT_EQ(server.Logins()[0].password, kDbPassword);

    SetDatabase("the database, damaged");
    fs::remove_all(m_root + "/data/gsyn");
    server.ClearRecords();
    auto r = Zrbackup({"-restore", "-path", folder, "-password", zrtest::kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(Database(), "the database, generation 1");
    // (A restore gives the server a new id: its settings differ on purpose.)
    EXPECT_EQ(DigestDifference(Part(before, "folders: "), Part(FullDigest(), "folders: ")), "");
    const std::string file = "N'" + folder + "/orvsqldb.bkp'";
    EXPECT_EQ(Sent(), (Steps{"<version>", "SELECT name FROM sys.databases WHERE name = N'zrsrv_db'",
                             "BACKUP DATABASE [zrsrv_db] TO DISK=N'<copy>/database.bkp' WITH COPY_ONLY, INIT",
                             "use [zrsrv_db]", "<sessions?>", "<alwayson?>", "<mirrored?>", "use master", "<linux?>",
                             "<files>", "RESTORE FILELISTONLY FROM DISK=" + file,
                             "RESTORE DATABASE [zrsrv_db] FROM DISK=" + file + " WITH REPLACE, MOVE N'zrsrv_db' TO "
                             "N'C:\\Data\\zrsrv_db.mdf', MOVE N'zrsrv_db_log' TO N'C:\\Data\\zrsrv_db_log.ldf'"}));
    EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
}

TEST_F(SqlServerE2E, AFailedRestorePutsTheDatabaseBackFromItsSafetyCopy) {
    const std::string folder = Backup();
    SetDatabase("the database, generation 2");
    const std::string before = FullDigest();
    server.ClearRecords();
    m_failRestores = 1;
    auto r = Zrbackup({"-restore", "-path", folder, "-password", zrtest::kPassword});
    EXPECT_EQ(r.exitCode, 8) << r.output;
    EXPECT_NE(r.output.find("rolled back"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("error code 3201"), std::string::npos) << r.output;
    // The database server put its own copy back.
    EXPECT_EQ(Database(), "the database, generation 2");
    const Steps steps = Sent();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(Steps(steps.end() - 3, steps.end()),
              (Steps{"<sessions?>", "use master", "RESTORE DATABASE [zrsrv_db] FROM DISK=N'<copy>/database.bkp' WITH REPLACE"}));
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
}

}  // namespace

// The SQL Server model itself, reached through the real unixODBC and FreeTDS
// stack: each documented rule it enforces answers as the server does, and a
// statement outside its grammar is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/db_connection.h"
#include "db/db_error.h"
#include "mssql/mssql_fixture.h"
#include "support/sql_server_model.h"

namespace {

namespace fs = std::filesystem;
using zrtest::SqlPlatform;
using zrtest::SqlServerModel;

class SqlModel : public ::testing::Test {
protected:
    // m_root is declared before m_env, so it is already constructed when its path is passed here;
    // members are built in declaration order, not in initializer order.
    SqlModel() : m_env("ZRSUITE_ROOT", m_root.Path().c_str()) {
        fs::create_directories(m_disk.Path() + "/b");
        model.AddDatabase("OrvDB");
        // The UNC share is mapped to the local "b" directory, so backups written to that share
        // appear as files the test can check.
        model.Mount("\\\\fs\\backups", m_disk.Path() + "/b");
    }

    // Runs statements as a login; the server's error number of the first that fails, 0 when none does.
    unsigned Run(const std::vector<std::string>& statements, const std::string& login = "sa",
                 const std::string& password = "sa-password", SqlServerModel* on = nullptr) {
        // Every call opens a new storage and login in master, against the given model or the
        // fixture's own. The first failing statement ends the run and gives the native code, and
        // the statements after it are not sent.
        auto storage = ZRDB_CreateDbConnStorageSingle(*(on ? on : &model)->ConnectionParams(login, password, "master"));
        auto connection = storage->GetConnection();
        ZRDB::AutoUnlock lock(*connection);
        for (const auto& s : statements) {
            try {
                connection->ExecuteStatement(s);
            } catch (const ZRSTD::Error& err) {
                return ZRDB::NativeCode(err);
            }
        }
        return 0;
    }
    std::string Query(const std::string& sql, const std::string& login = "sa", const std::string& password = "sa-password") {
        auto storage = ZRDB_CreateDbConnStorageSingle(*model.ConnectionParams(login, password, "master"));
        auto connection = storage->GetConnection();
        ZRDB::AutoUnlock lock(*connection);
        std::string out;
        for (auto rs = connection->ExecuteQuery(sql); !rs->IsEOF(); rs->MoveNext()) {
            // Fields are joined with commas, each row ends with ';', and a NULL field is written
            // as "NULL". A query with no rows gives "".
            for (size_t i = 0; i < rs->GetFieldCount(); ++i) out += rs->GetField(i).value_or("NULL") + (i + 1 < rs->GetFieldCount() ? "," : "");
            out += ";";
        }
        return out;
    }

    zrtest::TempDir m_root, m_disk;
    zrtest::ScopedEnv m_env;
    SqlServerModel model{"sql1"};
};

TEST_F(SqlModel, ReadsStatementsByTheirStructureAndRefusesTheRest) {
    // Case, extra spaces and a trailing semicolon must not change the result, so both spellings
    // give the same answer.
    EXPECT_EQ(Query("select   @@version ;"), Query("SELECT @@VERSION"));
    // The share is written "\\FS\Backups" but was mounted as "\\fs\backups", so the share name is
    // matched regardless of case.
    EXPECT_EQ(Run({"BACKUP  database  [OrvDB]  to disk=N'\\\\FS\\Backups\\a.bak' with INIT"}), 0u);
    EXPECT_TRUE(fs::exists(m_disk.Path() + "/b/a.bak"));
    struct Case {
        const char* sql;
        unsigned error;
    } cases[] = {
        {"DROP DATABASE [OrvDB]", 102},
        {"BACKUP DATABASE [OrvDB] TO DISK = N'\\\\fs\\backups\\a.bak' WITH NOSUCHOPTION", 102},
        {"ALTER DATABASE [OrvDB] SET WITNESS = N''", 102},
        {"SELECT 'unclosed", 105},
        {"EXEC zqsrv_fixdb", 2812},
    };
    // Each case must fail with the error number listed beside it, which shows the statement was
    // refused rather than carried out.
    for (const Case& c : cases) EXPECT_EQ(Run({c.sql}), c.error) << c.sql;
    EXPECT_EQ(Query("SELECT name FROM sys.databases WHERE name = N'OrvDB'"), "OrvDB;");  // nothing was dropped
}

TEST_F(SqlModel, PathsFollowThePlatformsRules) {
    SqlServerModel linux{"sql2", SqlPlatform::Linux};
    linux.AddDatabase("OrvDB");
    linux.Mount("/mnt/backups", m_disk.Path() + "/b");
    const std::string backup = "BACKUP DATABASE [OrvDB] TO DISK = ";
    EXPECT_EQ(Run({backup + "N'" + m_disk.Path() + "/b/x.bak'"}), 3201u);            // a Linux path on Windows
    EXPECT_EQ(Run({backup + "N'\\\\fs\\other\\x.bak'"}), 3201u);                       // a share it cannot reach
    EXPECT_EQ(Run({backup + "N'\\\\fs\\backups\\x.bak'"}), 0u);
    // The same UNC device that works on the Windows model is refused by the Linux model, and a
    // path under its own mount works there.
    EXPECT_EQ(Run({backup + "N'\\\\fs\\backups\\x.bak'"}, "sa", "sa-password", &linux), 3201u);  // a UNC path on Linux
    EXPECT_EQ(Run({backup + "N'/mnt/backups/y.bak'"}, "sa", "sa-password", &linux), 0u);
    // Restored files must land where the platform can open them.
    EXPECT_EQ(Run({"RESTORE DATABASE [OrvDB] FROM DISK = N'/mnt/backups/y.bak' WITH REPLACE, MOVE N'OrvDB' TO N'C:\\Data\\x.mdf'"},
                  "sa", "sa-password", &linux), 5133u);
    EXPECT_EQ(Run({"RESTORE DATABASE [OrvDB] FROM DISK = N'\\\\fs\\backups\\x.bak' WITH REPLACE"}), 0u);
    // A device that is not a backup.
    std::ofstream(m_disk.Path() + "/b/bad.bak") << "not a backup";
    // A device file holding plain text instead of a backup cannot be listed.
    EXPECT_EQ(Run({"RESTORE FILELISTONLY FROM DISK = N'\\\\fs\\backups\\bad.bak'"}), 3241u);
}

TEST_F(SqlModel, ARestoreNeedsTheDatabaseForItselfAlone) {
    model.AddClient("OrvDB", 1);  // a client that reconnects once after it was ended
    const std::string restore = "RESTORE DATABASE [OrvDB] FROM DISK = N'\\\\fs\\backups\\a.bak' WITH REPLACE";
    ASSERT_EQ(Run({"BACKUP DATABASE [OrvDB] TO DISK = N'\\\\fs\\backups\\a.bak' WITH INIT"}), 0u);
    // A plain restore fails while the client is connected.
    EXPECT_EQ(Run({restore}), 3101u);
    // Single-user mode ends the client, but it reconnects once, so the restore in the same run
    // fails again.
    EXPECT_EQ(Run({"ALTER DATABASE [OrvDB] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", restore}), 3101u);  // it came back
    // The client has used up its one reconnect, so this time the restore succeeds and no client is
    // left on the database.
    EXPECT_EQ(Run({"ALTER DATABASE [OrvDB] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", restore}), 0u);
    EXPECT_EQ(model.ClientsOn("OrvDB"), 0u);
    EXPECT_EQ(model.Database("OrvDB")->access, "MULTI_USER");  // as the backup had it
}

TEST_F(SqlModel, BackupsKeepTheirLogChain) {
    const std::string dev = "\\\\fs\\backups\\";
    EXPECT_EQ(Run({"BACKUP LOG [OrvDB] TO DISK = N'" + dev + "l.trn'"}), 4208u);  // SIMPLE recovery
    // Switching to FULL recovery alone is not enough: with no full backup taken since, the log
    // backup still fails, this time with 4214.
    EXPECT_EQ(Run({"ALTER DATABASE [OrvDB] SET RECOVERY FULL", "BACKUP LOG [OrvDB] TO DISK = N'" + dev + "l.trn'"}), 4214u);
    ASSERT_EQ(Run({"BACKUP DATABASE [OrvDB] TO DISK = N'" + dev + "f.bak' WITH INIT",
                   "BACKUP LOG [OrvDB] TO DISK = N'" + dev + "l.trn' WITH INIT"}), 0u);

    // Its mirror: restored without recovery, it joins only with the log restored too.
    SqlServerModel mirror{"sql2", SqlPlatform::Windows, model.Network()};
    mirror.Mount("\\\\fs\\backups", m_disk.Path() + "/b");
    const auto onMirror = [&](const std::vector<std::string>& s) { return Run(s, "sa", "sa-password", &mirror); };
    ASSERT_EQ(onMirror({"RESTORE DATABASE [OrvDB] FROM DISK = N'" + dev + "f.bak' WITH NORECOVERY"}), 0u);
    // After the full restore alone, setting the partner is refused; the log restore is needed
    // first.
    EXPECT_EQ(onMirror({"ALTER DATABASE [OrvDB] SET PARTNER = N'" + model.Endpoint() + "'"}), 1478u);
    EXPECT_EQ(onMirror({"RESTORE LOG [OrvDB] FROM DISK = N'" + dev + "f.bak' WITH NORECOVERY"}), 4305u);  // no log backup
    ASSERT_EQ(onMirror({"RESTORE LOG [OrvDB] FROM DISK = N'" + dev + "l.trn' WITH NORECOVERY",
                        "ALTER DATABASE [OrvDB] SET PARTNER = N'" + model.Endpoint() + "'"}), 0u);
    // With the partner set on the principal, its witness shows up on the mirror, and the mirror
    // stays in RESTORING.
    EXPECT_EQ(Run({"ALTER DATABASE [OrvDB] SET PARTNER = N'" + mirror.Endpoint() + "'",
                   "ALTER DATABASE [OrvDB] SET WITNESS = N'TCP://w.corp:5022'"}), 0u);
    EXPECT_EQ(mirror.Database("OrvDB")->witness, "TCP://w.corp:5022");
    EXPECT_EQ(mirror.Database("OrvDB")->state, "RESTORING");

    // A device holds every set appended to it; a restore reads the first.
    ASSERT_EQ(Run({"BACKUP DATABASE [OrvDB] TO DISK = N'" + dev + "two.bak'"}), 0u);
    // WriteBackup places a backup whose content is "other" on a second device.
    model.WriteBackup("\\\\fs\\backups\\other.bak", "OrvDB", "other");
    // After restoring "other", the second backup is appended to two.bak behind the set holding
    // "original". The restore reads the first set, so the content returns to "original".
    ASSERT_EQ(Run({"ALTER DATABASE [OrvDB] SET PARTNER OFF", "RESTORE DATABASE [OrvDB] FROM DISK = N'" + dev + "other.bak' WITH REPLACE",
                   "BACKUP DATABASE [OrvDB] TO DISK = N'" + dev + "two.bak'",
                   "RESTORE DATABASE [OrvDB] FROM DISK = N'" + dev + "two.bak' WITH REPLACE"}), 0u);
    EXPECT_EQ(model.Database("OrvDB")->content, "original");
}

TEST_F(SqlModel, ALoginWithoutTheRightIsRefusedAndSeesOnlyItsOwn) {
    // "nobody" has no server roles and "creator" has only dbcreator; the client keeps OrvDB in use
    // during the cases.
    model.AddLogin("nobody", "pw", {});
    model.AddLogin("creator", "pw", {"dbcreator"});
    model.AddClient("OrvDB");
    struct Case {
        const char* login;
        const char* sql;
        unsigned error;
    } cases[] = {
        {"nobody", "BACKUP DATABASE [OrvDB] TO DISK = N'\\\\fs\\backups\\n.bak'", 262},
        {"nobody", "ALTER DATABASE [OrvDB] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", 5011},
        {"nobody", "KILL 200", 6102},
        {"nobody", "RESTORE DATABASE [OrvDB] FROM DISK = N'\\\\fs\\backups\\n.bak' WITH REPLACE", 3110},
        {"creator", "ALTER AVAILABILITY GROUP [AG] ADD DATABASE [OrvDB]", 15151},
        {"creator", "KILL 200", 6102},
    };
    for (const Case& c : cases) {
        // The driver reports the statement's closing error (5069, 3013) first; the refusal is the model's own record.
        EXPECT_NE(Run({c.sql}, c.login, "pw"), 0u) << c.sql;
        EXPECT_EQ(model.Refusals().back(), std::to_string(c.error) + ": " + c.sql) << c.login;
    }
    const std::string files = "SELECT i2.name, i2.physical_name, i2.type_desc FROM sys.databases AS i1 INNER JOIN sys.master_files "
                              "AS i2 ON i1.database_id = i2.database_id WHERE i1.name = N'OrvDB'";
    // "nobody" gets no rows back for the file query, while "creator" sees both files with their
    // paths and types.
    EXPECT_EQ(Query(files, "nobody", "pw"), "");
    EXPECT_EQ(Query(files, "creator", "pw"), "OrvDB,C:\\Data\\OrvDB.mdf,ROWS;OrvDB_log,C:\\Data\\OrvDB_log.ldf,LOG;");
    const std::string rights = "SELECT IS_SRVROLEMEMBER('sysadmin'), HAS_PERMS_BY_NAME(NULL, NULL, 'VIEW SERVER STATE'), "
                               "HAS_PERMS_BY_NAME(N'OrvDB', 'DATABASE', 'ALTER'), HAS_PERMS_BY_NAME(N'Gone', 'DATABASE', 'ALTER')";
    // The four values are sysadmin membership, VIEW SERVER STATE, ALTER on OrvDB and ALTER on a
    // database that does not exist. The last one is NULL for every login.
    EXPECT_EQ(Query(rights, "sa", "sa-password"), "1,1,1,NULL;");
    EXPECT_EQ(Query(rights, "creator", "pw"), "0,0,1,NULL;");
    EXPECT_EQ(Query(rights, "nobody", "pw"), "0,0,0,NULL;");
}

}  // namespace

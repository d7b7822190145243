// The SQL Server database step against the scripted SQL Server, through the
// program's real ODBC and FreeTDS stack: the statements of a backup, of the
// check before it, of a restore for each way of placing the files, of
// availability-group and mirroring restores, and of the database access
// setup after a restore.
#include <sys/stat.h>

#include "common/result_code.h"
#include "database/db_access.h"
#include "database/sql_server.h"
#include "db/db_error.h"
#include "loc/localization.h"
#include "sqlserver/sql_step_fixture.h"

namespace {

namespace fs = std::filesystem;

using zrtest::ErrorOf;
using zrtest::ServerFile;
using zrtest::TdsColumn;
using zrtest::TdsReply;
using zrtest::TdsType;
using Steps = std::vector<std::string>;

const TdsColumn kText{"t"};
const TdsColumn kCount{"n", TdsType::Int};

// The parameters of the program's message an error carries (its code in `code`).
std::vector<std::string> MessageOf(const ZRERR::Error& err, int& code) {
    code = err.Loc() && err.Loc()->module == ZRBCKP::kModule ? err.Loc()->code : 0;
    return err.Loc() ? err.Loc()->params : std::vector<std::string>{};
}

class SqlServerBackup : public zrtest::SqlStepTest {
protected:
    ZRBK::BackupPlace Place() const { return {folder, false}; }
    std::string File() const { return folder + "/orvsqldb.bkp"; }
};

TEST_F(SqlServerBackup, BacksUpIntoTheFolderAndWaitsForTheFile) {
    // Names and paths go in quoted: a quote or bracket in them changes nothing.
    flow.wstrDbName = "Orv]DB";
    folder = m_work / "it's here";
    fs::create_directories(folder);
    Defaults();
    ZRBK::ProcessSQL_SqlServer(Place(), flow);
    EXPECT_EQ(Sent(), (Steps{"<alwayson?>", "<mirrored?>", "use master", "<linux?>",
                              "BACKUP DATABASE [Orv]]DB] TO DISK='" + m_work.Path() + "/it''s here/orvsqldb.bkp'"}));
    EXPECT_EQ(zrtest::ReadAll(File()), kBackupContent);
    EXPECT_EQ(ZRBK::GetResultCode(), 0);
}

TEST_F(SqlServerBackup, ADatabaseInAGroupOrMirroredHasItsLogEmptied) {
    struct Case {
        const char* name;
        const char* alwaysOn;
        const char* mirrored;
        bool logBackup;
    } cases[] = {{"availability group", "1", "0", true}, {"mirrored", "0", "1", true}, {"plain", "0", "0", false}};
    const Case* current = cases;
    server.On("dm_hadr_database_replica_states", [&](const std::string&) { return TdsReply().Rows({kCount}, {{current->alwaysOn}}); });
    server.On("sys\\.database_mirroring WHERE database_id", [&](const std::string&) { return TdsReply().Rows({kCount}, {{current->mirrored}}); });
    Defaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        server.ClearRecords();
        fs::remove(File());
        ZRBK::ProcessSQL_SqlServer(Place(), flow);
        const Steps steps = Sent();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back() == "BACKUP LOG [OrvDB] TO DISK = 'NUL:';", c.logBackup) << steps.back();
    }
}

TEST_F(SqlServerBackup, AServerOnLinuxIsGivenTheLinuxPath) {
    ZRBK::BackupPlace place = Place();
    place.linuxFolder = "/mnt/fd backups";
    LocalPath = [this](const std::string& path) { return folder + path.substr(std::string("/mnt/fd backups").size()); };
    server.On("@@VERSION", TdsReply().Rows({kText}, {{"Microsoft SQL Server 2022 - 16.0.1000.6 (X64) Developer Edition on Linux (Ubuntu 22.04)"}}));
    Defaults();
    ZRBK::ProcessSQL_SqlServer(place, flow);
    EXPECT_EQ(Sent().back(), "BACKUP DATABASE [OrvDB] TO DISK='/mnt/fd backups/orvsqldb.bkp'");
    EXPECT_EQ(zrtest::ReadAll(File()), kBackupContent);
}

TEST_F(SqlServerBackup, ThroughTheShareTheFileLandsInTheFolderForTheOwnerOnly) {
    const std::string share = m_work / "share";
    fs::create_directories(share);
    ZRBK::BackupPlace place = Place();
    place.shareFolder = share;
    place.shareUnc = "\\\\thishost\\ZRZQSHARE-{38CAF927-11DA-4bfe-A7B5-219390B338CA}";
    LocalPath = [&](const std::string& path) { return share + "/" + path.substr(path.rfind('\\') + 1); };
    Defaults();
    ZRBK::ProcessSQL_SqlServer(place, flow);
    EXPECT_EQ(Sent().back(),
              "BACKUP DATABASE [OrvDB] TO DISK='\\\\thishost\\ZRZQSHARE-{38CAF927-11DA-4bfe-A7B5-219390B338CA}\\orvsqldb.bkp'");
    EXPECT_EQ(zrtest::ReadAll(File()), kBackupContent);
    EXPECT_TRUE(fs::is_empty(share));
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SqlServerBackup, AFailingBackupNamesTheFolderAndTheServersError) {
    server.On("^BACKUP DATABASE", TdsReply()
                                      .Error(3201, "Cannot open backup device 'C:\\x\\orvsqldb.bkp'. Operating system error 5.")
                                      .Error(3013, "BACKUP DATABASE is terminating abnormally."));
    Defaults();
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(Place(), flow); });
    int code = 0;
    const auto params = MessageOf(err, code);
    EXPECT_EQ(code, 6);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0], folder);
    EXPECT_EQ(params[1], "3201");
    EXPECT_NE(params[2].find("Operating system error 5"), std::string::npos) << params[2];
    EXPECT_EQ(ZRBK::GetResultCode(), ZRBK::kResultDatabase);
}

TEST_F(SqlServerBackup, AFileThatNeverShowsUpIsAnError) {
    Flag(ZRBK::kBackupFileWaitFlag, 1);
    server.On("^BACKUP DATABASE", TdsReply());  // "done", but nothing arrives here
    Defaults();
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(Place(), flow); });
    EXPECT_EQ(err.Module(), "ZRSTD");
    EXPECT_EQ(err.Code(), 14);
    EXPECT_EQ(std::string(err.what()), "Cannot find file '" + File() + "'");
}

class SqlServerCheck : public zrtest::SqlStepTest {};

TEST_F(SqlServerCheck, ChecksAndShrinksAsTheFlagsSay) {
    struct Case {
        bool shrink, fixUp;
        Steps after;
    } cases[] = {
        {false, true, {}},
        {true, true, {"EXEC zqsrv_fixdb;", "DBCC SHRINKDATABASE(0) WITH NO_INFOMSGS;"}},
        {true, false, {"DBCC SHRINKDATABASE(0) WITH NO_INFOMSGS;"}},
    };
    flow.wstrDbName = "Orv'DB";
    Defaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shrink " << c.shrink << ", fix-up " << c.fixUp);
        server.ClearRecords();
        Flag("ZRSRV_BKP_SHRINK", c.shrink);
        ZRBK::PrepareDb({folder, false}, c.fixUp, flow);
        Steps expected{"<labels>", "DBCC CHECKDB('Orv''DB') WITH NO_INFOMSGS;"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(Sent(), expected);
    }
    server.ClearRecords();
    ZRBK::PrepareDb({folder, true}, true, flow);  // a restore checks nothing here
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SqlServerCheck, AFailingCheckIsRepairedOnce) {
    Flag("ZRSRV_BKP_SHRINK", 1);
    server.On("^DBCC SHRINKDATABASE", TdsReply().Error(5054, "Could not cleanup deferred deallocations"), 1);
    Defaults();
    ZRBK_SetResultCode(3);
    ZRBK::PrepareDb({folder, false}, false, flow);
    EXPECT_EQ(Sent(), (Steps{"<labels>", "DBCC CHECKDB('OrvDB') WITH NO_INFOMSGS;", "DBCC SHRINKDATABASE(0) WITH NO_INFOMSGS;",
                              "<alive?>", "EXEC zqsrv_fixdb", "DBCC CHECKDB('OrvDB') WITH NO_INFOMSGS;"}));
    EXPECT_EQ(ZRBK::GetResultCode(), 3);

    // A repair that does not help stops the backup with the repair's code.
    server.ClearRecords();
    Flag("ZRSRV_BKP_SHRINK", 0);
    server.On("^DBCC CHECKDB", TdsReply().Error(8939, "Table error: page (1:153) failed test", 16));
    auto err = ErrorOf([&] { ZRBK::PrepareDb({folder, false}, false, flow); });
    EXPECT_EQ(ZRDB::NativeCode(err), 8939u);
    EXPECT_EQ(Sent(), (Steps{"<labels>", "DBCC CHECKDB('OrvDB') WITH NO_INFOMSGS;", "<alive?>", "EXEC zqsrv_fixdb",
                              "DBCC CHECKDB('OrvDB') WITH NO_INFOMSGS;", "<alive?>"}));
    EXPECT_EQ(ZRBK::GetResultCode(), ZRBK::kResultCorrupt);
}

TEST_F(SqlServerCheck, ADatabaseThatIsNotOnlineIsNotRepaired) {
    server.On("DATABASEPROPERTYEX", TdsReply().Rows({kText, kText}, {{"OrvDB", "SUSPECT"}}));
    Defaults();
    EXPECT_THROW(ZRBK::PrepareDb({folder, false}, true, flow), ZRERR::Error);
    EXPECT_EQ(Sent(), Steps{"<labels>"});
}

class SqlServerRestore : public zrtest::SqlStepTest {
protected:
    ZRBK::BackupPlace Place() const { return {folder, true}; }
    // The RESTORE DATABASE statement the server got.
    std::string RestoreStatement() const {
        for (const auto& s : server.Statements())
            if (s.rfind("RESTORE DATABASE", 0) == 0) return s;
        return {};
    }
    std::string From() const { return "RESTORE DATABASE [OrvDB] FROM DISK=N'" + folder + "/orvsqldb.bkp' WITH REPLACE"; }
};

TEST_F(SqlServerRestore, PlacesTheBackupsFilesOntoTheExistingDatabase) {
    struct Case {
        const char* name;
        std::vector<ServerFile> existing, backup;
        std::string moves;
    } cases[] = {
        {"one data and one log file with other names",
         {{"OrvDB", "C:\\Data\\OrvDB.mdf", "ROWS"}, {"OrvDB_log", "C:\\Logs\\OrvDB_log.ldf", "LOG"}},
         {{"Src", "/var/opt/mssql/data/Src.mdf", "D"}, {"Src_log", "/var/opt/mssql/data/Src_log.ldf", "L"}},
         ", MOVE N'Src' TO N'C:\\Data\\OrvDB.mdf', MOVE N'Src_log' TO N'C:\\Logs\\OrvDB_log.ldf'"},
        {"three files with equal names",
         {{"A", "C:\\Data\\a.mdf", "ROWS"}, {"B", "E:\\More\\b.ndf", "ROWS"}, {"L", "C:\\Logs\\l.ldf", "LOG"}},
         {{"A", "D:\\Old\\a1.mdf", "D"}, {"B", "D:\\Old\\b1.ndf", "D"}, {"L", "D:\\Old\\l1.ldf", "L"}},
         ", MOVE N'A' TO N'C:\\Data\\a.mdf', MOVE N'B' TO N'E:\\More\\b.ndf', MOVE N'L' TO N'C:\\Logs\\l.ldf'"},
        {"different counts",
         {{"A", "C:\\Data\\a.mdf", "ROWS"}, {"L", "C:\\Logs\\l.ldf", "LOG"}},
         {{"A", "D:\\Old\\a1.mdf", "D"}, {"B", "D:\\Old\\b1.ndf", "D"}, {"L", "D:\\Old\\l1.ldf", "L"}},
         ", MOVE N'A' TO N'C:\\Data\\a1.mdf', MOVE N'B' TO N'C:\\Data\\b1.ndf', MOVE N'L' TO N'C:\\Logs\\l1.ldf'"},
        {"data files only",
         {{"A", "/var/opt/mssql/data/a.mdf", "ROWS"}},
         {{"A", "D:\\Old\\a.mdf", "D"}, {"L", "D:\\Old\\l.ldf", "L"}},
         ", MOVE N'A' TO N'/var/opt/mssql/data/a.mdf', MOVE N'L' TO N'/var/opt/mssql/data/l.ldf'"},
    };
    Defaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRecords();
        databaseFiles = c.existing;
        backupFiles = c.backup;
        ZRBK::ProcessSQL_SqlServer(Place(), flow);
        EXPECT_EQ(RestoreStatement(), From() + c.moves);
    }
    EXPECT_EQ(Sent(), (Steps{"<sessions?>", "<alwayson?>", "<mirrored?>", "use master", "<linux?>", "<files>",
                              "RESTORE FILELISTONLY FROM DISK=N'" + folder + "/orvsqldb.bkp'", RestoreStatement()}));
    // The existing files are asked for by the database's name, as a literal.
    for (const auto& s : server.Statements())
        if (s.find("sys.master_files") != std::string::npos)
            EXPECT_EQ(s, "SELECT i2.name, i2.physical_name, i2.type_desc FROM sys.databases AS i1 INNER JOIN "
                         "sys.master_files AS i2 ON i1.database_id = i2.database_id WHERE i1.name = N'OrvDB'");
    EXPECT_EQ(ZRBK::GetResultCode(), 0);
}

TEST_F(SqlServerRestore, NeedsTheDatabaseOnTheServerAndNamesTheFolderWhenItFails) {
    databaseFiles.clear();
    Defaults();
    auto missing = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(Place(), flow); });
    EXPECT_NE(std::string(missing.what()).find("!wstrLogDir.empty()"), std::string::npos) << missing.what();
    EXPECT_EQ(RestoreStatement(), "");

    databaseFiles = {{"OrvDB", "C:\\Data\\OrvDB.mdf", "ROWS"}, {"OrvDB_log", "C:\\Logs\\OrvDB_log.ldf", "LOG"}};
    server.On("^RESTORE DATABASE", TdsReply().Error(3159, "The tail of the log for the database has not been backed up."));
    auto failed = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(Place(), flow); });
    int code = 0;
    const auto params = MessageOf(failed, code);
    EXPECT_EQ(code, 7);
    // The server's text as the layer composes it: SQL state, driver, text.
    EXPECT_EQ(params, (std::vector<std::string>{folder, "3159",
                                                "{42000} [FreeTDS][SQL Server]The tail of the log for the database has "
                                                "not been backed up.;"}));
    EXPECT_EQ(ZRBK::GetResultCode(), ZRBK::kResultDatabase);
}

TEST_F(SqlServerRestore, OtherClientsAreEndedOrTheRestoreRefused) {
    server.On("sysprocesses", TdsReply().Rows({{"spid", TdsType::Int}}, {{"53"}, {"61"}}));
    Defaults();
    ZRBK::ProcessSQL_SqlServer(Place(), flow);
    Steps steps = Sent();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(Steps(steps.begin(), steps.begin() + 3), (Steps{"<sessions?>", "KILL 53", "KILL 61"}));
    EXPECT_NE(RestoreStatement(), "");

    server.ClearRecords();
    Flag("ZRSRV_KILL_3DPARTY_CONNECTIONS", 0);
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(Place(), flow); });
    EXPECT_EQ(err.Module(), "ZRSTD");
    EXPECT_EQ(err.Code(), ZRSTD::kErrorNotFound);
    EXPECT_EQ(std::string(err.what()), ZRSTD::LocalizeString(ZRSTD::kTextThirdPartyConnections));
    EXPECT_EQ(Sent(), Steps{"<sessions?>"});
}

// A second scripted server: the other replica or mirroring partner.
class SqlServerHighAvailability : public SqlServerRestore {
protected:
    std::string OtherName() const { return "127.0.0.1," + std::to_string(other.Port()); }
    void OtherDefaults() {
        other.On("@@VERSION", TdsReply().Rows({kText}, {{"Microsoft SQL Server 2019 on Windows Server 2019"}}));
        other.On("sys\\.master_files", [this](const std::string&) { return FileRows(databaseFiles); });
        other.On("^RESTORE FILELISTONLY", [this](const std::string&) { return FileRows(backupFiles); });
    }
    std::vector<std::string> OtherSent() const { return zrtest::Tagged(other.Statements()); }
    const std::string kMoves = ", MOVE N'OrvDB' TO N'C:\\Data\\OrvDB.mdf', MOVE N'OrvDB_log' TO N'C:\\Logs\\OrvDB_log.ldf'";
    zrtest::TdsServer other;
};

TEST_F(SqlServerHighAvailability, AnAvailabilityGroupIsLeftRestoredEverywhereAndJoinedAgain) {
    server.On("dm_hadr_database_replica_states", TdsReply().Rows({kCount}, {{"1"}}));
    server.On("availability_replicas", TdsReply().Rows({kText, kText, kText}, {{"AG 1", "PRIMARY1", "PRIMARY1"},
                                                                              {"AG 1", "PRIMARY1", OtherName()}}));
    Defaults();
    OtherDefaults();
    ZRBK::ProcessSQL_SqlServer(Place(), flow);

    const std::string fileList = "RESTORE FILELISTONLY FROM DISK=N'" + folder + "/orvsqldb.bkp'";
    Steps steps = Sent();
    ASSERT_GE(steps.size(), 5u);
    EXPECT_NE(steps[4].find("WHERE database_name = N'OrvDB';"), std::string::npos) << steps[4];
    EXPECT_EQ(Steps(steps.begin() + 5, steps.end()),
              (Steps{"ALTER AVAILABILITY GROUP [AG 1] REMOVE DATABASE [OrvDB];", "<linux?>", "<files>", fileList,
                     From() + kMoves, "ALTER AVAILABILITY GROUP [AG 1] ADD DATABASE [OrvDB];"}));
    EXPECT_EQ(OtherSent(), (Steps{"<linux?>", "<files>", fileList,
                                   "RESTORE DATABASE [OrvDB] FROM DISK=N'" + folder + "/orvsqldb.bkp' WITH REPLACE, NORECOVERY" + kMoves,
                                   "ALTER DATABASE [OrvDB] SET HADR AVAILABILITY GROUP = [AG 1];"}));
    // The replica is reached with the run's login, in its master database.
    ASSERT_EQ(other.Logins().size(), 1u);
    EXPECT_EQ(other.Logins()[0].user, "zrsrv");
    EXPECT_EQ(other.Logins()[0].database, "master");
}

TEST_F(SqlServerHighAvailability, AReplicaThatFailsToRestoreStillRejoinsAndTheRestoreFails) {
    server.On("dm_hadr_database_replica_states", TdsReply().Rows({kCount}, {{"1"}}));
    server.On("availability_replicas", TdsReply().Rows({kText, kText, kText}, {{"AG1", "P", "P"}, {"AG1", "P", OtherName()}}));
    other.On("^RESTORE DATABASE", TdsReply().Error(3201, "Cannot open backup device."));
    Defaults();
    OtherDefaults();
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(Place(), flow); });
    int code = 0;
    MessageOf(err, code);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(Sent().back(), "ALTER AVAILABILITY GROUP [AG1] ADD DATABASE [OrvDB];");
    EXPECT_EQ(OtherSent().back(), "ALTER DATABASE [OrvDB] SET HADR AVAILABILITY GROUP = [AG1];");
}

TEST_F(SqlServerHighAvailability, AMirroredDatabaseIsRestoredOnBothPartnersAndPairedAgain) {
    const TdsColumn columns[] = {kText, kText, kText};
    server.On("sys\\.database_mirroring WHERE database_id", TdsReply().Rows({kCount}, {{"1"}}));
    server.On("FROM sys.database_mirroring WHERE DB_NAME", TdsReply().Rows({columns[0], columns[1], columns[2]},
                                                                         {{"TCP://mirror.corp:5022", OtherName(), "TCP://witness.corp:5022"}}));
    other.On("FROM sys.database_mirroring WHERE DB_NAME", TdsReply().Rows({columns[0], columns[1], columns[2]},
                                                                        {{"TCP://principal.corp:5022", "PRINCIPAL", "TCP://witness.corp:5022"}}));
    Defaults();
    OtherDefaults();
    ZRBK::ProcessSQL_SqlServer(Place(), flow);

    const std::string query = "SELECT mirroring_partner_name, mirroring_partner_instance, mirroring_witness_name FROM "
                              "sys.database_mirroring WHERE DB_NAME(database_id) = N'OrvDB';";
    const std::string fileList = "RESTORE FILELISTONLY FROM DISK=N'" + folder + "/orvsqldb.bkp'";
    EXPECT_EQ(Sent(), (Steps{"<sessions?>", "<alwayson?>", "<mirrored?>", "use master", query,
                              "ALTER DATABASE [OrvDB] SET PARTNER OFF;", "ALTER DATABASE [OrvDB] SET RECOVERY FULL;",
                              "<linux?>", "<files>", fileList, From() + kMoves,
                              "ALTER DATABASE [OrvDB] SET PARTNER = N'TCP://mirror.corp:5022';",
                              "ALTER DATABASE [OrvDB] SET WITNESS = N'TCP://witness.corp:5022';"}));
    EXPECT_EQ(OtherSent(), (Steps{query, "<linux?>", "<files>", fileList,
                                   "RESTORE DATABASE [OrvDB] FROM DISK=N'" + folder + "/orvsqldb.bkp' WITH REPLACE, NORECOVERY" + kMoves,
                                   "ALTER DATABASE [OrvDB] SET PARTNER = N'TCP://principal.corp:5022';"}));
}

TEST_F(SqlServerHighAvailability, AMirrorWithoutPartnerStopsBeforeAnyChange) {
    server.On("sys\\.database_mirroring WHERE database_id", TdsReply().Rows({kCount}, {{"1"}}));
    server.On("FROM sys.database_mirroring WHERE DB_NAME", TdsReply().Rows({kText, kText, kText}, {}));
    Defaults();
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(Place(), flow); });
    int code = 0;
    const auto params = MessageOf(err, code);
    EXPECT_EQ(code, 6);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[2], "Mirror partner not found");
    for (const auto& s : server.Statements()) EXPECT_EQ(s.find("ALTER"), std::string::npos) << s;
}

class SqlServerAccess : public zrtest::SqlStepTest {};

TEST_F(SqlServerAccess, TheServiceAccountOwnsTheRestoredDatabase) {
    const std::string sid = "010500000000000515000000A1B2C3D4E5F60718293A4B5C51040000";
    std::vector<std::string> asked;
    auto lookup = [&](const std::string& account) -> std::optional<std::string> {
        asked.push_back(account);
        return sid;
    };
    server.On("SELECT DB_NAME\\(\\) AS Name", TdsReply().Rows({{"Name"}}, {{"Orv]DB"}}));
    Defaults();
    auto storage = ZRDB_CreateDbConnStorageSingle(*flow.pConnectionParams);
    auto connection = storage->GetConnection();

    auto windowsLogin = flow.pConnectionParams->Clone();
    windowsLogin->Replace("ZRDBCON_LOGIN", std::string());
    ZRDBINST::DoSetupDbAccess(connection.get(), *windowsLogin, "corp\\svc-fd", lookup);
    EXPECT_EQ(asked, std::vector<std::string>{"CORP\\svc-fd"});
    EXPECT_EQ(Sent(), (Steps{"<version>", "SELECT DB_NAME() AS Name",
        "IF EXISTS (SELECT * FROM master.dbo.syslogins WHERE loginname = N'CORP\\svc-fd' AND sid <> 0x" + sid +
            ") BEGIN ALTER AUTHORIZATION ON DATABASE::[Orv]]DB] TO [sa];DROP LOGIN [CORP\\svc-fd];END",
        "IF EXISTS (SELECT * FROM sys.database_principals WHERE name = N'CORP\\svc-fd') DROP USER [CORP\\svc-fd];",
        "IF NOT EXISTS (SELECT * FROM master.dbo.syslogins WHERE loginname = N'CORP\\svc-fd') CREATE LOGIN "
            "[CORP\\svc-fd] FROM WINDOWS WITH DEFAULT_DATABASE=[master];",
        "ALTER AUTHORIZATION ON DATABASE::[Orv]]DB] TO [CORP\\svc-fd];"}));

    // Left out: a SQL Server login in the settings, an account no domain
    // knows (this computer is in none), no account.
    server.ClearRecords();
    ZRDBINST::DoSetupDbAccess(connection.get(), *flow.pConnectionParams, "CORP\\svc-fd", lookup);
    ZRDBINST::DoSetupDbAccess(connection.get(), *windowsLogin, "CORP\\svc-fd", [](const std::string&) { return std::nullopt; });
    ZRDBINST::DoSetupDbAccess(connection.get(), *windowsLogin, "", lookup);
    EXPECT_EQ(Sent(), Steps{});
    EXPECT_THROW(ZRDBINST::DoSetupDbAccess(nullptr, *windowsLogin, "CORP\\svc-fd", lookup), ZRERR::Error);
}

TEST_F(SqlServerAccess, ACloudDatabaseKeepsItsOwner) {
    server.On("SERVERPROPERTY\\('ProductVersion'\\)", TdsReply().Rows({kText, kCount}, {{"12.0.2000.8", "5"}}));
    Defaults();
    auto storage = ZRDB_CreateDbConnStorageSingle(*flow.pConnectionParams);
    auto windowsLogin = flow.pConnectionParams->Clone();
    windowsLogin->Replace("ZRDBCON_LOGIN", std::string());
    ZRDBINST::DoSetupDbAccess(storage->GetConnection().get(), *windowsLogin, "CORP\\svc-fd",
                              [](const std::string&) { return std::optional<std::string>("0101"); });
    EXPECT_EQ(Sent(), Steps{"<version>"});
}

}  // namespace

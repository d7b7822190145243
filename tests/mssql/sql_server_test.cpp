// The SQL Server database step against the SQL Server model, through the
// program's real ODBC and FreeTDS stack: what a backup, the check before
// it, a restore, an availability-group or mirroring restore and the
// database access setup leave on the server and in the folder.
#include <sys/stat.h>

#include "common/result_code.h"
#include "database/db_access.h"
#include "database/db_host.h"
#include "database/sql_server.h"
#include "database/sql_server_host.h"
#include "db/db_error.h"
#include "loc/localization.h"
#include "mssql/sql_step_fixture.h"

namespace {

namespace fs = std::filesystem;

using zrtest::ErrorOf;
using zrtest::SqlModelFile;
using zrtest::SqlPlatform;
using zrtest::SqlServerModel;

// Backup cases. Place and File give the folder as the step is handed it and the file the step
// leaves there. RestoredContent reads that file back through the real restore path.
class SqlServerBackup : public zrtest::SqlStepTest {
protected:
    // The second member chooses the direction: false backs up, while {folder, true}, as in
    // RestoredContent and the restore fixture's Place, restores from the same folder.
    ZRBK::BackupPlace Place() const { return {folder, false}; }
    // Both fixtures use the same file name, so a file one writes is the file the other reads.
    std::string File() const { return folder + "/orvsqldb.bkp"; }
    // What a restore of the file written gives the database.
    std::string RestoredContent() {
        // The content is changed first, so a value read back after the restore can only have come
        // from the file and not from the untouched database.
        model->Alter("OrvDB", [](auto& db) { db.content = "changed since"; });
        ZRBK::ProcessSQL_SqlServer(reporter, {folder, true}, flow);
        return Db().content;
    }
};

// Two backups go to the same file, then a restore. Getting generation 2 back shows the second
// backup replaced the first rather than being refused or leaving the first in place.
TEST_F(SqlServerBackup, AServerOnThisComputerWritesIntoTheFolderAndAnOldFileIsReplaced) {
    // Names and paths go in quoted: a quote or bracket in them changes nothing.
    flow.wstrDbName = "Orv]DB";
    folder = m_work / "it's here";
    fs::create_directories(folder);
    // Platform builds a fresh Linux model from flow.wstrDbName, so it is only now that a database
    // named Orv]DB exists, with the folder mounted under its own path.
    Platform(SqlPlatform::Linux);
    model->Alter("Orv]DB", [](auto& db) { db.content = "generation 1"; });
    ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow);
    model->Alter("Orv]DB", [](auto& db) { db.content = "generation 2"; });
    ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow);  // over the first file
    model->Alter("Orv]DB", [](auto& db) { db.content = "later"; });
    // The content is changed to "later" before the restore, so only the file can bring generation
    // 2 back.
    ZRBK::ProcessSQL_SqlServer(reporter, {folder, true}, flow);
    EXPECT_EQ(Db("Orv]DB").content, "generation 2");
    // An empty Refusals list means the model accepted every statement the step sent, with the
    // quoted names included.
    EXPECT_TRUE(model->Refusals().empty()) << model->Refusals().front();
}

// Mirroring makes the step back up the log as well. logBackedUp is a counter on the model, so a
// strict increase shows at least one log backup in this run.
TEST_F(SqlServerBackup, ADatabaseInAGroupOrMirroredHasItsLogBackedUp) {
    // A second model on the first one's network, so that the two can be made mirroring partners.
    SqlServerModel other{"sql2", SqlPlatform::Linux, model->Network()};
    SqlServerModel::MakeMirror("OrvDB", *model, other, "");
    const long before = Db().logBackedUp;
    ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow);
    EXPECT_GT(Db().logBackedUp, before);
    EXPECT_TRUE(fs::exists(File()));
}

// Here the server sees the host's folder only as /mnt/fd backups. The file still landing in the
// host folder shows the step sent linuxFolder rather than its own path.
TEST_F(SqlServerBackup, AServerOnLinuxIsGivenItsOwnPathOfTheFolder) {
    // A fresh model without the fixture's mount of the folder at its own path, so only the
    // linuxFolder mapping can work.
    model = std::make_unique<SqlServerModel>("sql1", SqlPlatform::Linux);
    model->AddDatabase("OrvDB");
    model->AddLogin("zrsrv", "secret", {"sysadmin"});
    model->Mount("/mnt/fd backups", folder);
    Connect("zrsrv", "secret");
    ZRBK::BackupPlace place = Place();
    place.linuxFolder = "/mnt/fd backups";
    ZRBK::ProcessSQL_SqlServer(reporter, place, flow);
    EXPECT_TRUE(fs::exists(File()));
}

TEST_F(SqlServerBackup, AServerOnWindowsWritesThroughTheShareAndTheFileIsTheOwnersOnly) {
    // A Windows model gets no mount of the folder, so the share set up below is its only way in.
    Platform(SqlPlatform::Windows);
    const std::string share = m_work / "share";
    fs::create_directories(share);
    // The model maps this UNC name onto the share folder, and the same string is given to the step
    // as shareUnc.
    model->Mount("\\\\thishost\\ZRZQSHARE-{38CAF927-11DA-4bfe-A7B5-219390B338CA}", share);
    ZRBK::BackupPlace place = Place();
    place.shareFolder = share;
    place.shareUnc = "\\\\thishost\\ZRZQSHARE-{38CAF927-11DA-4bfe-A7B5-219390B338CA}";
    ZRBK::ProcessSQL_SqlServer(reporter, place, flow);
    // The file ends up in the backup folder and not in the share, so nothing the server wrote is
    // left behind there.
    EXPECT_TRUE(fs::is_empty(share));
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, and 0600 leaves read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With no share given and no mount, the step stops before sending anything, so the model has no
// refusals and no file appears.
TEST_F(SqlServerBackup, AServerOnWindowsThatCannotNameTheFolderIsGivenNothing) {
    Platform(SqlPlatform::Windows);
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow); });
    EXPECT_NE(std::string(err.what()).find("runs on Windows and cannot reach the backup folder"), std::string::npos) << err.what();
    EXPECT_TRUE(model->Refusals().empty());
    EXPECT_FALSE(fs::exists(File()));
}

TEST_F(SqlServerBackup, AFailingBackupNamesTheFolderAndTheServersError) {
    model = std::make_unique<SqlServerModel>("sql1", SqlPlatform::Linux);  // it reaches no folder of this computer
    model->AddDatabase("OrvDB");
    model->AddLogin("zrsrv", "secret", {"sysadmin"});
    Connect("zrsrv", "secret");
    // The server's failure comes back as message 6 with three parameters: the folder, the server's
    // error number as text, and the server's own message.
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow); });
    std::vector<std::string> params;
    EXPECT_EQ(MessageOf(err, &params), 6);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0], folder);
    EXPECT_EQ(params[1], "3201");
    EXPECT_NE(params[2].find("Cannot open backup device"), std::string::npos) << params[2];
    // The run's result code is a separate value from the message number: a database failure gives
    // kResultDatabase.
    EXPECT_EQ(err.ResultCode(), ZRBK::kResultDatabase);
}

TEST_F(SqlServerBackup, AFileThatNeverShowsUpIsAnError) {
    // The wait for the file is set to 1 through this server flag, so the run gives up quickly when
    // the file never appears.
    Flag(ZRBK::kBackupFileWaitFlag, 1);
    model = std::make_unique<SqlServerModel>("sql1", SqlPlatform::Linux);
    model->AddDatabase("OrvDB");
    model->AddLogin("zrsrv", "secret", {"sysadmin"});
    const std::string elsewhere = m_work / "elsewhere";  // the server's folder of that name is another
    fs::create_directories(elsewhere);
    // The server's path that equals folder is mounted onto elsewhere. The server writes without
    // error, but the file lands where the step does not look.
    model->Mount(folder, elsewhere);
    Connect("zrsrv", "secret");
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow); });
    EXPECT_EQ(err.Module(), "ZRSTD");
    EXPECT_EQ(err.Code(), 14);
    // The error is the standard module's code 14, and its text names the full path of the file
    // that was expected.
    EXPECT_EQ(std::string(err.what()), "Cannot find file '" + File() + "'");
}

TEST_F(SqlServerBackup, ALoginWithoutTheRightIsToldWhatIsMissing) {
    // The owner of the database (db_owner) with no right on the server may back it up.
    model->AddLogin("owner", "pw", {});
    model->Alter("OrvDB", [](auto& db) { db.owner = "owner"; });
    Connect("owner", "pw");
    ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow);
    EXPECT_TRUE(fs::exists(File()));
    fs::remove(File());

    // A restore needs more than ownership: to see where the files are.
    auto restore = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, {folder, true}, flow); });
    // The refusal comes as access denied and names VIEW ANY DEFINITION, not ALTER on the database.
    EXPECT_EQ(restore.Code(), ZRSTD::kErrorAccessDenied);
    EXPECT_NE(std::string(restore.what()).find("VIEW ANY DEFINITION"), std::string::npos) << restore.what();
    EXPECT_EQ(std::string(restore.what()).find("ALTER on the database"), std::string::npos) << restore.what();
    // No statement was sent that the model declined: the missing right was found before the
    // restore was tried.
    EXPECT_TRUE(model->Refusals().empty()) << model->Refusals().front();

    // A database left restoring by a failed restore: the server cannot tell the
    // rights on it, and the restore goes ahead.
    model->AddLogin("owner", "pw", {"dbcreator"});
    model->Alter("OrvDB", [](auto& db) { db.state = "RESTORING"; });
    // A fresh file is written, since the first phase removed the one the backup made.
    model->WriteBackup(File(), "OrvDB", "from the backup");
    Connect("owner", "pw");
    ZRBK::ProcessSQL_SqlServer(reporter, {folder, true}, flow);
    EXPECT_EQ(Db().state, "ONLINE");
}

// Cases for PrepareDb, the check that runs before a backup.
class SqlServerCheck : public zrtest::SqlStepTest {};

TEST_F(SqlServerCheck, ChecksAndShrinksAsTheFlagsSay) {
    struct Case {
        bool shrink, fixUp;
        int shrinks, repairs;
    } cases[] = {{false, true, 0, 0}, {true, true, 1, 1}, {true, false, 1, 0}};
    // An apostrophe in the name takes the quoted name through both the shrink and the procedure
    // call.
    flow.wstrDbName = "Orv'DB";
    Platform(SqlPlatform::Linux);
    model->Alter("Orv'DB", [](auto& db) { db.procedures = {"ZQSRV_FIXDB"}; });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shrink " << c.shrink << ", fix-up " << c.fixUp);
        // The counters are reset for each case, so every expectation counts a single PrepareDb
        // call.
        model->Alter("Orv'DB", [](auto& db) { db.shrinks = db.repairs = 0; });
        // A bool is saved as the flag's value, 0 or 1, and PrepareDb reads it as a server flag.
        Flag("ZRSRV_BKP_SHRINK", c.shrink);
        ZRBK::PrepareDb(reporter, {folder, false}, c.fixUp, flow);
        EXPECT_EQ(Db("Orv'DB").shrinks, c.shrinks);
        EXPECT_EQ(Db("Orv'DB").repairs, c.repairs);
    }
    EXPECT_TRUE(model->Refusals().empty()) << model->Refusals().front();
}

TEST_F(SqlServerCheck, ADamagedDatabaseIsRepairedOnceOrTheBackupStops) {
    struct Case {
        const char* name;
        bool procedure, repairable;
        const char* error;  // in the error's text; none: repaired
    } cases[] = {
        {"repaired", true, true, nullptr},
        {"a repair that does not help", true, false, "Table error"},
        {"no repair procedure", false, true, "has no repair procedure zqsrv_fixdb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda captures the case by reference to set the damage, whether a repair can
        // succeed, and whether the repair procedure exists.
        model->Alter("OrvDB", [&](auto& db) {
            db.damaged = true;
            db.repairable = c.repairable;
            db.procedures.clear();
            if (c.procedure) db.procedures.insert("ZQSRV_FIXDB");
        });
        // A null error marks the one case expected to succeed: after it the database is no longer
        // damaged.
        if (!c.error) {
            ZRBK::PrepareDb(reporter, {folder, false}, false, flow);
            EXPECT_FALSE(Db().damaged);
            continue;
        }
        auto err = ErrorOf([&] { ZRBK::PrepareDb(reporter, {folder, false}, false, flow); });
        EXPECT_NE(std::string(err.what()).find(c.error), std::string::npos) << err.what();
        // Both failing reasons end with the same result code, kResultCorrupt.
        EXPECT_EQ(err.ResultCode(), ZRBK::kResultCorrupt);
    }
}

TEST_F(SqlServerCheck, ADatabaseThatIsNotOnlineIsNotRepaired) {
    model->Alter("OrvDB", [](auto& db) { db.procedures = {"ZQSRV_FIXDB"}; });
    // The state is changed only after the connection exists, so PrepareDb meets a RESTORING
    // database over a working connection.
    ZRBK::GetConnection(flow);  // connected while online
    model->Alter("OrvDB", [](auto& db) { db.state = "RESTORING"; });
    EXPECT_THROW(ZRBK::PrepareDb(reporter, {folder, false}, true, flow), ZRSTD::Error);
    // The throw comes with the repair count still at zero, so no repair was tried on the database.
    EXPECT_EQ(Db().repairs, 0);
}

class SqlServerRestore : public zrtest::SqlStepTest {
protected:
    // Each restore case starts with a backup file holding "from the backup" in the folder, while
    // the database keeps the model's own content.
    SqlServerRestore() { model->WriteBackup(File(), "OrvDB", "from the backup"); }
    ZRBK::BackupPlace Place() const { return {folder, true}; }
    std::string File() const { return folder + "/orvsqldb.bkp"; }
};

TEST_F(SqlServerRestore, PlacesTheBackupsFilesOntoTheExistingDatabase) {
    struct Case {
        const char* name;
        // existing lists the database's files now, backup lists those recorded in the file, and
        // after lists where the restore puts them. The logical names always come from the backup.
        std::vector<SqlModelFile> existing, backup, after;
    } cases[] = {
        {"one data and one log file with other names",
         {{"OrvDB", "/d/OrvDB.mdf", "ROWS"}, {"OrvDB_log", "/l/OrvDB_log.ldf", "LOG"}},
         {{"Src", "C:\\Old\\Src.mdf", "ROWS"}, {"Src_log", "C:\\Old\\Src_log.ldf", "LOG"}},
         {{"Src", "/d/OrvDB.mdf", "ROWS"}, {"Src_log", "/l/OrvDB_log.ldf", "LOG"}}},
        {"three files with equal names",
         {{"A", "/d/a.mdf", "ROWS"}, {"B", "/e/b.ndf", "ROWS"}, {"L", "/l/l.ldf", "LOG"}},
         {{"A", "D:\\Old\\a1.mdf", "ROWS"}, {"B", "D:\\Old\\b1.ndf", "ROWS"}, {"L", "D:\\Old\\l1.ldf", "LOG"}},
         {{"A", "/d/a.mdf", "ROWS"}, {"B", "/e/b.ndf", "ROWS"}, {"L", "/l/l.ldf", "LOG"}}},
        {"different counts",
         {{"A", "/d/a.mdf", "ROWS"}, {"L", "/l/l.ldf", "LOG"}},
         {{"A", "D:\\Old\\a1.mdf", "ROWS"}, {"B", "D:\\Old\\b1.ndf", "ROWS"}, {"L", "D:\\Old\\l1.ldf", "LOG"}},
         {{"A", "/d/a1.mdf", "ROWS"}, {"B", "/d/b1.ndf", "ROWS"}, {"L", "/l/l1.ldf", "LOG"}}},
        {"data files only",
         {{"A", "/d/a.mdf", "ROWS"}},
         {{"A", "D:\\Old\\a.mdf", "ROWS"}, {"L", "D:\\Old\\l.ldf", "LOG"}},
         {{"A", "/d/a.mdf", "ROWS"}, {"L", "/d/l.ldf", "LOG"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In "different counts", B has no existing file of its own. Its backup file name b1.ndf
        // goes to /d, the folder of the existing data file, so the result is /d/b1.ndf. Likewise,
        // in "data files only" the log goes to /d/l.ldf.
        model->Alter("OrvDB", [&](auto& db) { db.files = c.existing; });
        // The case name is used as the content, so the content check proves this case's file was
        // the one restored.
        model->WriteBackup(File(), "OrvDB", c.name, c.backup);
        ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow);
        EXPECT_EQ(Db().files, c.after);
        EXPECT_EQ(Db().content, c.name);
        // Each restore leaves the database ONLINE, ready for the next case.
        EXPECT_EQ(Db().state, "ONLINE");
    }
}

TEST_F(SqlServerRestore, AServerOnWindowsRestoresThroughTheShare) {
    Platform(SqlPlatform::Windows);
    const std::string share = m_work / "share";
    fs::create_directories(share);
    const std::string unc = "\\\\thishost\\ZRZQSHARE-{38CAF927-11DA-4bfe-A7B5-219390B338CA}";
    model->Mount(unc, share);
    // The file is written under the UNC name, which the model maps onto share, as a backup run
    // would have left it there.
    model->WriteBackup(unc + "\\orvsqldb.bkp", "OrvDB", "from the backup");  // as the run put it there
    ZRBK::BackupPlace place = Place();
    place.shareFolder = share;
    place.shareUnc = unc;
    ZRBK::ProcessSQL_SqlServer(reporter, place, flow);
    EXPECT_EQ(Db().content, "from the backup");
    // The files land on the Windows model's C:\Data paths under the names the fixture's backup
    // records.
    EXPECT_EQ(Db().files, (std::vector<SqlModelFile>{{"OrvDB", "C:\\Data\\OrvDB.mdf", "ROWS"},
                                                     {"OrvDB_log", "C:\\Data\\OrvDB_log.ldf", "LOG"}}));
    EXPECT_TRUE(model->Refusals().empty()) << model->Refusals().front();
}

TEST_F(SqlServerRestore, NeedsTheDatabaseOnTheServerAndNamesTheFolderWhenItFails) {
    flow.wstrDbName = "Gone";
    auto missing = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow); });
    EXPECT_NE(std::string(missing.what()).find("must exist on the server"), std::string::npos) << missing.what();
    // A failed attempt does not create the missing database.
    EXPECT_FALSE(model->Database("Gone"));

    flow.wstrDbName = "OrvDB";
    // With the file gone, the server's restore fails. Message 7 carries the folder and the
    // server's error number.
    fs::remove(File());
    auto failed = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow); });
    std::vector<std::string> params;
    EXPECT_EQ(MessageOf(failed, &params), 7);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0], folder);
    EXPECT_EQ(params[1], "3201");
    // The failed restore leaves the content the model started with.
    EXPECT_EQ(Db().content, "original");
    EXPECT_EQ(failed.ResultCode(), ZRBK::kResultDatabase);
}

TEST_F(SqlServerRestore, OtherClientsAreRolledBackOnceMoreWhenTheyReturnOrTheRestoreIsRefused) {
    struct Case {
        const char* name;
        int reconnects;
        bool restored;
    } cases[] = {{"a client that returns once", 1, true}, {"a client that keeps returning", 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->Alter("OrvDB", [](auto& db) { db.content = "original"; });
        model->AddClient("OrvDB", c.reconnects);
        if (c.restored) {
            ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow);
            EXPECT_EQ(Db().content, "from the backup");
        } else {
            auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow); });
            EXPECT_EQ(MessageOf(err), 7);
            // NativeCode gives the server's own error number carried inside the error.
            EXPECT_EQ(ZRDB::NativeCode(err), 3101u);
            EXPECT_EQ(Db().content, "original");
        }
        EXPECT_EQ(Db().access, "MULTI_USER");  // on every way out
    }

    // With this flag at 0, the step removes no other client. The client the model still has on the
    // database (one, checked at the end) stops the run before any restore.
    Flag("ZRSRV_KILL_3DPARTY_CONNECTIONS", 0);
    model->Alter("OrvDB", [](auto& db) { db.content = "original"; });
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow); });
    EXPECT_EQ(err.Module(), "ZRSTD");
    EXPECT_EQ(err.Code(), ZRSTD::kErrorNotFound);
    // The text is compared with the localized string itself, so the check does not depend on its
    // wording.
    EXPECT_EQ(std::string(err.what()), ZRSTD::LocalizeString(ZRSTD::kTextThirdPartyConnections));
    EXPECT_EQ(Db().content, "original");
    EXPECT_EQ(model->ClientsOn("OrvDB"), 1u);
}

// Further models of one network: the other replicas or the mirroring partner.
class SqlServerHighAvailability : public SqlServerRestore {
protected:
    // The partner gets the same sysadmin login and reaches the folder under the same path as the
    // Linux primary.
    SqlServerHighAvailability() {
        other.AddLogin("zrsrv", "secret", {"sysadmin"});
        other.Mount(folder, folder);
    }
    // Base classes are built before this member, so model already exists when it is read here.
    SqlServerModel other{"sql2", SqlPlatform::Linux, model->Network()};
};

TEST_F(SqlServerHighAvailability, AnAvailabilityGroupIsRestoredEverywhereAndJoinedAgain) {
    // Both models become replicas of group "AG 1", which holds OrvDB.
    SqlServerModel::MakeGroup("AG 1", "OrvDB", {model.get(), &other});
    ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow);
    EXPECT_EQ(Db().content, "from the backup");
    EXPECT_EQ(Db().group, "AG 1");
    EXPECT_EQ(Db().recovery, "FULL");
    const auto secondary = other.Database("OrvDB");
    ASSERT_TRUE(secondary);
    EXPECT_EQ(secondary->content, "from the backup");
    EXPECT_EQ(secondary->group, "AG 1");
    EXPECT_EQ(model->Group("AG 1")->databases, std::set<std::string>{"OrvDB"});
    // The seeds of the secondary are gone again.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_TRUE(model->Refusals().empty()) << model->Refusals().front();
    EXPECT_TRUE(other.Refusals().empty()) << other.Refusals().front();
}

TEST_F(SqlServerHighAvailability, AReplicaThatFailsToRestoreLeavesThePrimaryJoinedAndTheRestoreFails) {
    SqlServerModel third{"sql3", SqlPlatform::Windows, model->Network()};  // cannot reach the folder
    third.AddLogin("zrsrv", "secret", {"sysadmin"});
    SqlServerModel::MakeGroup("AG1", "OrvDB", {model.get(), &other, &third});
    // The failure comes from the third replica, which runs on Windows and has neither a share nor
    // a mount of the folder.
    auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow); });
    EXPECT_NE(std::string(err.what()).find("runs on Windows"), std::string::npos) << err.what();
    // The two replicas that could restore are back in AG1. The one that failed is left outside
    // with an empty group name.
    EXPECT_EQ(Db().group, "AG1");
    EXPECT_EQ(other.Database("OrvDB")->group, "AG1");
    EXPECT_EQ(third.Database("OrvDB")->group, "");
}

TEST_F(SqlServerHighAvailability, AMirroredDatabaseIsRestoredOnBothPartnersAndPairedAgain) {
    // The pairing is done once with a witness and once with none. An empty witness must stay empty
    // after the step pairs the partners again.
    for (const std::string witness : {"TCP://witness.corp:5022", ""}) {
        SCOPED_TRACE("witness '" + witness + "'");
        SqlServerModel::MakeMirror("OrvDB", *model, other, witness);
        Connect("zrsrv", "secret");  // a run's connection starts in the database
        ZRBK::ProcessSQL_SqlServer(reporter, Place(), flow);
        const auto mirror = other.Database("OrvDB");
        ASSERT_TRUE(mirror);
        EXPECT_EQ(Db().content, "from the backup");
        // The partners again name each other's endpoints, and the mirror stays RESTORING.
        EXPECT_EQ(Db().partner, other.Endpoint());
        EXPECT_EQ(Db().witness, witness);
        EXPECT_EQ(Db().recovery, "FULL");
        EXPECT_EQ(mirror->partner, model->Endpoint());
        EXPECT_EQ(mirror->state, "RESTORING");
        EXPECT_EQ(mirror->content, "from the backup");
        EXPECT_TRUE(model->Refusals().empty()) << model->Refusals().front();
        EXPECT_TRUE(other.Refusals().empty()) << other.Refusals().front();
    }
}

TEST_F(SqlServerHighAvailability, NothingChangesWhenThePartnerCannotTakeItsPart) {
    struct Case {
        const char* name;
        // setup changes the models or the place before the run, and error is text the failure must
        // contain.
        std::function<void(ZRBK::BackupPlace&)> setup;
        const char* error;
    } cases[] = {
        {"the partner does not name this server", [&](ZRBK::BackupPlace&) { other.Alter("OrvDB", [](auto& db) { db.partner.clear(); }); },
         "Current tcp-listener not found"},
        {"the partner's login may not see the files", [&](ZRBK::BackupPlace&) { other.AddLogin("zrsrv", "secret", {}); },
         "VIEW ANY DEFINITION"},
        {"the folder comes through the read-only share", [&](ZRBK::BackupPlace& place) {
             // Pointing the share at the folder under a UNC name makes the step take the file
             // through that share.
             place.shareFolder = folder;
             place.shareUnc = "\\\\thishost\\share";
         }, "read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mirror is made again for every case, so each case starts from a fresh pairing.
        SqlServerModel::MakeMirror("OrvDB", *model, other, "");
        Connect("zrsrv", "secret");
        ZRBK::BackupPlace place = Place();
        c.setup(place);
        auto err = ErrorOf([&] { ZRBK::ProcessSQL_SqlServer(reporter, place, flow); });
        EXPECT_NE(std::string(err.what()).find(c.error), std::string::npos) << err.what();
        // In every case the primary keeps its original content: nothing was restored on either
        // partner.
        EXPECT_EQ(Db().content, "original");
        EXPECT_TRUE(model->Refusals().empty()) << model->Refusals().front();
        // The partner gets its sysadmin login back, undoing the login without roles from the
        // second case.
        other.AddLogin("zrsrv", "secret", {"sysadmin"});
    }
}

class SqlServerAccess : public zrtest::SqlStepTest {};

TEST_F(SqlServerAccess, TheServiceAccountOwnsTheRestoredDatabase) {
    const std::string sid = "010500000000000515000000A1B2C3D4E5F60718293A4B5C51040000";
    std::vector<std::string> asked;
    // The lookup answers any account with the same SID and records each account it was asked
    // about.
    auto lookup = [&](const std::string& account) -> std::optional<std::string> {
        asked.push_back(account);
        return sid;
    };
    // A login of that name from the source installation's domain (another SID) goes first.
    model->AddWindowsLogin("CORP\\svc-fd", "0102");
    // A connection of its own, made from the run's settings and passed straight to
    // DoSetupDbAccess.
    auto storage = ZRDB_CreateDbConnStorageSingle(*flow.pConnectionParams);
    auto connection = storage->GetConnection();
    auto windowsLogin = flow.pConnectionParams->Clone();
    // Clearing the login leaves settings without a SQL Server login. Only with such settings does
    // the owner change below.
    windowsLogin->Replace("ZRDBCON_LOGIN", std::string());
    // The account is given in lowercase. The lookup is asked with the domain in capitals, and the
    // owner takes that same spelling.
    ZRBK::DoSetupDbAccess(connection.get(), *windowsLogin, "corp\\svc-fd", lookup);
    EXPECT_EQ(asked, std::vector<std::string>{"CORP\\svc-fd"});
    EXPECT_EQ(Db().owner, "CORP\\svc-fd");
    EXPECT_TRUE(model->HasLogin("CORP\\svc-fd"));

    // Left out: a SQL Server login in the settings, an account no domain
    // knows (this computer is in none), no account.
    model->Alter("OrvDB", [](auto& db) { db.owner = "sa"; });
    ZRBK::DoSetupDbAccess(connection.get(), *flow.pConnectionParams, "CORP\\svc-fd", lookup);
    ZRBK::DoSetupDbAccess(connection.get(), *windowsLogin, "CORP\\svc-fd", [](const std::string&) { return std::nullopt; });
    ZRBK::DoSetupDbAccess(connection.get(), *windowsLogin, "", lookup);
    EXPECT_EQ(Db().owner, "sa");
    // A null connection throws rather than being passed over.
    EXPECT_THROW(ZRBK::DoSetupDbAccess(nullptr, *windowsLogin, "CORP\\svc-fd", lookup), ZRSTD::Error);
    EXPECT_TRUE(model->Refusals().empty()) << model->Refusals().front();
}

TEST_F(SqlServerAccess, ACloudDatabaseKeepsItsOwner) {
    // With this edition value the owner stays sa, even though the lookup returns a SID.
    model->Edition("5");
    auto storage = ZRDB_CreateDbConnStorageSingle(*flow.pConnectionParams);
    auto windowsLogin = flow.pConnectionParams->Clone();
    windowsLogin->Replace("ZRDBCON_LOGIN", std::string());
    ZRBK::DoSetupDbAccess(storage->GetConnection().get(), *windowsLogin, "CORP\\svc-fd",
                              [](const std::string&) { return std::optional<std::string>("0101"); });
    EXPECT_EQ(Db().owner, "sa");
}

TEST(SqlServerFolderName, AFolderIsNamedAsWindowsReachesIt) {
    // Lines in the /proc/self/mountinfo layout: the fifth field is the mount point, with a space
    // written as \040, and after " - " come the type and the source.
    const std::string mounts =
        "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /mnt/fd\\040backups rw,relatime shared:5 - cifs //fs.corp/Backups rw,vers=3.1.1\n"
        "41 22 0:36 /sub /mnt/deep rw - smb3 //fs2/share/sub rw\n"
        "42 22 0:37 / /mnt/nfs rw - nfs4 fs:/export rw\n";
    struct Case {
        const char* folder;
        const char* name;
    } cases[] = {
        {"/mnt/fd backups/2026/x", "\\\\fs.corp\\Backups\\2026\\x"},
        {"/mnt/fd backups", "\\\\fs.corp\\Backups"},
        {"/mnt/deep/y", "\\\\fs2\\share\\sub\\y"},
        {"/mnt/fd backupsX", ""},
        {"/mnt/nfs/z", ""},
        {"/var/backups", ""},
        {"//host/share/dir/", "\\\\host\\share\\dir"},
        {"\\\\host\\share\\dir", "\\\\host\\share\\dir"},
    };
    // Traced: "/mnt/fd backups/2026/x" matches the cifs mount and keeps /2026/x, giving
    // \\fs.corp\Backups\2026\x. "/mnt/deep/y" gives \\fs2\share\sub\y, with /sub not added twice.
    // "/mnt/fd backupsX" is no match. nfs gives "". A "//" path loses its trailing slash.
    for (const Case& c : cases) EXPECT_EQ(ZRBK::WindowsNameOfFolder(c.folder, mounts), c.name) << c.folder;
}

}  // namespace

namespace {

// What the temporary share asks a server before it is made.
class SqlServerHostFacts : public zrtest::SqlStepTest {
protected:
    // The questions go over the run's connection, from GetConnection, about the database the flow
    // names.
    ZRBK::SqlServerHost Ask() { return ZRBK::AskSqlServerHost(*ZRBK::GetConnection(flow), flow.wstrDbName); }
};

TEST_F(SqlServerHostFacts, TheServerSaysWhereItRunsAndWhichServersShareTheDatabase) {
    EXPECT_TRUE(Ask().onLinux);
    Platform(SqlPlatform::Windows);
    // The build given here is what Ask reports, and the computer name comes back in capitals.
    model->Windows("Windows Server 2019 Datacenter", 17763);
    ZRBK::SqlServerHost host = Ask();
    EXPECT_FALSE(host.onLinux);
    EXPECT_EQ(host.windowsBuild, 17763u);
    EXPECT_EQ(host.computerName, "SQL1");
    EXPECT_TRUE(host.servers.empty());

    // A mirroring partner is named by its instance and its endpoint; an
    // availability group by every replica, the primary too.
    SqlServerModel mirror{"sql2", SqlPlatform::Windows, model->Network()};
    SqlServerModel::MakeMirror("OrvDB", *model, mirror, "TCP://witness.corp:5022");
    // For a mirror, servers lists the partner's instance and then its endpoint. The witness is not
    // listed.
    EXPECT_EQ(Ask().servers, (std::vector<std::string>{mirror.Instance(), "TCP://sql2.corp:5022"}));
    // HostOfServerName takes the host out of an endpoint URL, without scheme or port, or the part
    // of an instance name before the backslash.
    EXPECT_EQ(ZRBK::HostOfServerName("TCP://sql2.corp:5022"), "sql2.corp");
    EXPECT_EQ(ZRBK::HostOfServerName("NODE2\\FD"), "NODE2");

    // Platform starts a fresh model, so the group below is formed without the earlier mirror.
    Platform(SqlPlatform::Windows);
    SqlServerModel second{"sql2", SqlPlatform::Windows, model->Network()};
    SqlServerModel::MakeGroup("AG1", "OrvDB", {model.get(), &second});
    // For a group, the list starts with this server's instance and then the other replica.
    EXPECT_EQ(Ask().servers, (std::vector<std::string>{model->Instance(), second.Instance()}));
}

TEST(SqlServerWindowsBuild, TheBuildIsReadFromTheVersionText) {
    struct Case {
        const char* version;
        unsigned build;
    } cases[] = {
        {"Microsoft SQL Server 2019 (RTM-CU22) (KB5027702) - 15.0.4322.2 (X64) \n\tJul 27 2023 18:11:00 \n\tCopyright (C) "
         "2019 Microsoft Corporation\n\tDeveloper Edition (64-bit) on Windows Server 2019 Datacenter 10.0 <X64> (Build 17763: ) "
         "(Hypervisor)\n", 17763},
        {"Microsoft SQL Server 2008 R2 (SP3) - 10.50.6000.34 (X64) \n\tStandard Edition (64-bit) on Windows NT 6.1 <X64> "
         "(Build 7601: Service Pack 1)\n", 7601},
        {"Microsoft SQL Server 2016 (SP3) - 13.0.6300.2 (X64) \n\tStandard Edition (64-bit) on Windows Server 2012 R2 "
         "Standard 6.3 <X64> (Build 9600: ) (Hypervisor)\n", 9600},
        // Windows Server 2019 tells SQL Server 2014 it is Windows 8.1.
        {"Microsoft SQL Server 2014 (SP3) - 12.0.6024.0 (X64) \n\tStandard Edition (64-bit) on Windows NT 6.3 <X64> "
         "(Build 9600: ) (Hypervisor)\n", 0},
        {"Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) Developer Edition (64-bit) on Linux (Ubuntu 22.04.4 LTS) <X64>", 0},
        {"(Build : )", 0},
        {"(Build 99999999999999999999: )", 0},
    };
    // The build is the number after "(Build ". The text naming Windows NT 6.3, the Linux text, an
    // empty number and a number too large for unsigned all give 0.
    for (const Case& c : cases) EXPECT_EQ(ZRBK::WindowsBuildOf(c.version), c.build) << c.version;
}

}  // namespace

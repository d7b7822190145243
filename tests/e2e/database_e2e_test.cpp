// The whole program against a real MariaDB: a provisioned installation whose
// services run under their own supervisord and whose database lives on a
// private server; zrbackup backs it up and restores it as an administrator
// would, from the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/e2e_installation.h"
#include "manifest/manifest.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "pwd/local_protection.h"
#include "pwd/secret_store.h"
#include "secrets/secret_tables.h"
#include "std/error.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;
using zrtest::DatabaseE2E;
using zrtest::kPassword;

TEST_F(DatabaseE2E, RestoreBringsTheDatabaseBack) {
    // The digest taken before the backup is what the restore must bring back exactly.
    const std::string before = m_installation->Digest();
    const std::string folder = Backup();
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    m_server.Admin("DROP VIEW zrsrv_db.v_host_activity");
    m_server.Admin("UPDATE zrsrv_db.srv_settings SET value = 'damaged'");
    // This makes sure the damage shows in the digest, so equality after the restore proves the
    // restore did the work.
    ASSERT_NE(m_installation->Digest(), before);

    auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(m_installation->Digest(), before);
}

TEST_F(DatabaseE2E, RestoreIntoADatabaseOfAnotherName) {
    const std::string before = m_installation->Digest();
    const std::string folder = Backup();
    // The installation now uses another database (as a reinstalled server might).
    auto server = Server();
    // The next lines point the server settings at another database name. They change both the name
    // and the copy inside the connection data, so the restore has to load into the new database.
    auto section = server->Read("1093", "1.0.0.0", "87");
    // The change is made on a clone, which Update below writes back.
    auto connection = section->GetParams("ZRSRV_CONNECTION_DATA")->Clone();
    connection->Replace("ZRDBCON_DB", std::string("zrsrv_db_new"));
    ZRPAR::Params update;
    update.Replace("ZRSRV_DATABASENAME", std::string("zrsrv_db_new"));
    update.Replace("ZRSRV_CONNECTION_DATA", connection);
    server->Update("1093", "1.0.0.0", "87", update);

    auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(m_installation->Digest(), before);  // the digest leaves the name out
}

TEST_F(DatabaseE2E, WrongPasswordWritesNothing) {
    const std::string folder = Backup();
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    // Removing a data folder as well lets the digest catch any restore write to folders, not only
    // to the database.
    fs::remove_all(m_installation->Root() + "/data/gsyn");
    const std::string damaged = FullDigest();
    auto r = Zrbackup({"-restore", "-path", folder, "-password", "not the password"});
    EXPECT_NE(r.output.find("FAILED - Invalid password"), std::string::npos) << r.output;
    // Settings, secrets, folders and database: not one of them written.
    EXPECT_EQ(FullDigest(), damaged);
    ::setenv("ZRSUITE_ROOT", m_installation->Root().c_str(), 1);
    // The setenv above points storage at the installation, and a flag of 0 means no restore was
    // marked as started.
    EXPECT_EQ(ZRPRSS::LoadServerFlag("SrvUpSt", std::uint32_t{0}), 0u) << "a refused restore is not a started one";
}

TEST_F(DatabaseE2E, SecretsNeverReachTraceLogsOrEvents) {
    ::setenv("ZRSUITE_ROOT", m_installation->Root().c_str(), 1);
    std::vector<std::string> secrets{kPassword};
    for (const auto& row : ZRBK::kCertRows) {
        try {
            // This throws ZRSTD::Error for rows without a stored password; the catch skips those
            // rows.
            secrets.push_back(ZRCMPWD::RetrievePrivateString(row.passwordString));
        } catch (const ZRSTD::Error&) {
            // A certificate row the sample installation leaves without a password.
        }
    }
    // At least 3 secrets: the run password plus two or more certificate passwords.
    ASSERT_GE(secrets.size(), 3u);
    {
        // The database login's password, as the dump and load tools get it.
        auto connection = Server()->Read("1093", "1.0.0.0", "87")->GetParams("ZRSRV_CONNECTION_DATA");
        std::string dbPassword;
        // This turns the stored binary password back into plain text, so the test can search for
        // it.
        ZRCMPWD::UnprotectPassword(connection->GetBinary("ZRDBCON_PASSWORD"), dbPassword);
        secrets.push_back(dbPassword);
    }
    const std::string log = m_work / "console.log";
    // Trace level 5 and one shared trace file and log file for both runs, so the texts searched
    // below hold the backup and the restore together.
    auto backup = zrtest::Run(zrtest::BinaryPath("apps/zrbackup/zrbackup"),
                              {"-path", m_backups, "-use_ts", "-password", kPassword, "-tl", "5", "-tf",
                               m_work / "trace.log", "-logfile", log});
    ASSERT_NE(ReadText(log).find("Operation completed successfully !"), std::string::npos) << ReadText(log);
    auto restore = zrtest::Run(zrtest::BinaryPath("apps/zrbackup/zrbackup"),
                               {"-restore", "-path", OnlyBackup(), "-password", kPassword, "-tl", "5", "-tf",
                                m_work / "trace.log", "-logfile", log});
    ASSERT_NE(ReadText(log).rfind("Operation completed successfully !"), std::string::npos);

    const std::pair<std::string, std::string> places[] = {
        {"console", backup.output + restore.output},
        {"log file", ReadText(log)},
        {"trace", ReadText(m_work / "trace.log")},
        {"events", ReadText(m_installation->Root() + "/log/events.jsonl")},
        {"dump log", ReadText(m_installation->Root() + "/log/~zrsqldmp.log")},
        {"load log", ReadText(m_installation->Root() + "/log/~zrcmdbrs.log")},
    };
    // A trace this large shows that tracing ran, so a pass cannot come from an empty file.
    ASSERT_GT(places[2].second.size(), 1000u) << "the trace was written";
    for (const auto& [where, text] : places) {
        for (const auto& secret : secrets) {
            // find("") returns 0 for every text, so an empty secret would always fail and is
            // skipped.
            if (!secret.empty()) {
                EXPECT_EQ(text.find(secret), std::string::npos) << "a secret reached the " << where;
            }
        }
    }
}

TEST_F(DatabaseE2E, FailingDumpRemovesTheFolderAndReportsCode8) {
    // A view whose table is gone: the dump tool cannot write it.
    m_server.Admin("CREATE TABLE zrsrv_db.doomed (id INT)");
    m_server.Admin("CREATE VIEW zrsrv_db.v_doomed AS SELECT id FROM zrsrv_db.doomed");
    // Dropping the table leaves the view pointing at nothing, which the dump cannot write out.
    m_server.Admin("DROP TABLE zrsrv_db.doomed");
    const std::string result = m_work / "result.ini";
    auto r = Zrbackup({"-path", m_backups, "-use_ts", "-password", kPassword, "-rsltfile", result});
    EXPECT_NE(r.output.find("FAILED - Database Server returned error while backing up"), std::string::npos) << r.output;
    // The failure output names the dump tool's log, so the cause can be looked up there.
    EXPECT_NE(r.output.find("~zrsqldmp.log"), std::string::npos) << r.output;
    // Either no backups folder or an empty one counts as nothing left behind.
    EXPECT_TRUE(!fs::exists(m_backups) || fs::is_empty(m_backups)) << "the created folder was left behind";
    EXPECT_NE(ReadText(result).find("code=8\r\n"), std::string::npos) << ReadText(result);
}

TEST_F(DatabaseE2E, RestoreRefusesABackupFromANewerDatabaseServer) {
    const std::string folder = Backup();
    auto info = ZRPAR::DeserializeFromFile(folder + "/srvinfo.dat");
    // This adds 2^48 to the recorded database version, so the backup appears to come from a newer
    // server than the running one.
    info->Replace("ZRBKP_VAL_DB_VERSION", static_cast<std::int64_t>(info->GetLong("ZRBKP_VAL_DB_VERSION") + (1ll << 48)));
    ZRPAR::SerializeToFile(folder + "/srvinfo.dat", *info);
    // Signed again, so that only the version stands in the way.
    ZRCMPWD::RunKeys keys;
    // The manifest is re-signed with the run password, so the signature check passes and only the
    // version check can refuse.
    ZRBK::WriteManifest(folder, kPassword, keys);
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    // The digest is taken after the damage, so equality after the refused restore shows that
    // nothing was written.
    const std::string damaged = m_installation->Digest();

    auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
    EXPECT_NE(r.output.find("FAILED - Incompatible database servers."), std::string::npos) << r.output;
    EXPECT_EQ(m_installation->Digest(), damaged);
}

TEST_F(DatabaseE2E, FullDiskIsReportedAsCode12AndLeavesNothingBehind) {
    // This mounts a 1 MB tmpfs that the backup cannot fit into; when the mount fails, the test is
    // skipped with the reason.
    const zrtest::TmpfsMount tmpfs(m_work / "small", "1m");
    if (!tmpfs.Mounted()) GTEST_SKIP() << tmpfs.Why();
    const std::string& small = tmpfs.Path();
    const std::string result = m_work / "result.ini";
    auto r = Zrbackup({"-path", small, "-use_ts", "-password", kPassword, "-task", "-rsltfile", result});
    EXPECT_NE(r.output.find("FAILED"), std::string::npos) << r.output;
    // The first 18 characters are "[result]" (8), CRLF (2), "code=12" (7) and "\r" (1). The
    // trailing "\r" stops a code such as 120 from matching.
    EXPECT_EQ(ReadText(result).substr(0, 18), "[result]\r\ncode=12\r") << ReadText(result);
    EXPECT_TRUE(fs::is_empty(small)) << "the half-written backup must go";
    // A failed backup must not leave the server stopped.
    EXPECT_TRUE(ServerRunning());
}

TEST_F(DatabaseE2E, ScheduledTaskWithoutTerminal) {
    const std::string result = m_work / "result.ini";
    // setsid: no controlling terminal, as under the server's scheduler.
    auto r = zrtest::Run("/usr/bin/setsid", {"-w", zrtest::BinaryPath("apps/zrbackup/zrbackup"), "-task", "-rsltfile",
                                             result, "-path", m_backups, "-use_ts", "-password", kPassword});
    // setsid -w waits for zrbackup, so the exit status checked here is zrbackup's own.
    EXPECT_TRUE(Succeeded(r)) << r.output;
    // The whole file must match exactly, CRLF line ends included.
    EXPECT_EQ(ReadText(result), "[result]\r\ncode=0\r\nname=OK\r\n");
    // OnlyBackup expects exactly one folder below the backups path.
    EXPECT_TRUE(fs::exists(OnlyBackup() + "/orvsqldb.bkp"));
}

}  // namespace

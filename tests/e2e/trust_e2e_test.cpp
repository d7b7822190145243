// What makes a backup trustworthy, end to end on the real MariaDB and the
// service stand-ins: a damaged backup is refused before anything is
// written, a restore that fails later is rolled back, a killed restore
// leaves nothing running and is undone with -rollback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/e2e_installation.h"
#include "support/run_processes.h"
#include "manifest/manifest.h"
#include "std/process.h"
#include "support/crafted_backups.h"
#include "support/tree_digest.h"

namespace {

namespace fs = std::filesystem;
using zrtest::kPassword;
using namespace zrtest::processes;

class TrustE2E : public zrtest::DatabaseE2E {
protected:
    // A copy of a backup folder to damage.
    std::string CopyOf(const std::string& backup, const std::string& name) {
        const std::string copy = m_work / name;
        fs::remove_all(copy);
        fs::copy(backup, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return copy;
    }

    // The first regular file below `folder`.
    static std::string SomeFileIn(const std::string& folder) {
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file() && !e.is_symlink()) return e.path();
        return {};
    }

    static void FlipByteAt(const std::string& file, std::uintmax_t offset) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(offset));
        char c = 0;
        f.get(c);
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(static_cast<char>(c ^ 0x20));
    }

};

TEST_F(TrustE2E, DamagedBackupsAreRefusedBeforeAnythingIsWritten) {
    const std::string backup = Backup();
    {
        SCOPED_TRACE("a sound backup verifies");
        auto r = Zrbackup({"-verify", "-path", backup, "-password", kPassword});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("is sound."), std::string::npos) << r.output;
    }
    auto other = Zrbackup({"-path", m_work / "other", "-password", kPassword});
    ASSERT_TRUE(Succeeded(other)) << other.output;
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    const std::string before = FullDigest();

    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        std::string part;  // what -verify and the restore name
        std::string password = kPassword;
    } cases[] = {
        {"database file missing", [](auto& f) { fs::remove(f + "/orvsqldb.bkp"); }, "orvsqldb.bkp: it is missing"},
        {"database file cut short", [](auto& f) { fs::resize_file(f + "/orvsqldb.bkp", fs::file_size(f + "/orvsqldb.bkp") / 2); },
         "orvsqldb.bkp: its size is"},
        {"one byte of the database file changed",
         [](auto& f) { FlipByteAt(f + "/orvsqldb.bkp", fs::file_size(f + "/orvsqldb.bkp") / 2); },
         "orvsqldb.bkp: its content differs from the manifest"},
        {"a file of a data folder changed", [](auto& f) { FlipByteAt(SomeFileIn(f + "/Internal"), 0); },
         "data folder 'Internal'"},
        // The restore hashes the database file while it copies the data
        // folders: the database file is named first all the same.
        {"the database file and a file of a data folder changed",
         [](auto& f) {
             FlipByteAt(f + "/orvsqldb.bkp", fs::file_size(f + "/orvsqldb.bkp") / 2);
             FlipByteAt(SomeFileIn(f + "/Internal"), 0);
         },
         "orvsqldb.bkp: its content differs from the manifest"},
        {"a file added", [](auto& f) { std::ofstream(f + "/Internal/planted.sh") << "rm -rf /\n"; },
         "Internal/planted.sh: it is not in the manifest"},
        {"certinfo.dat missing", [](auto& f) { fs::remove(f + "/certinfo.dat"); }, "certinfo.dat: it is missing"},
        {"the manifest altered",
         [](auto& f) {
             std::string text = ReadText(f + "/zrbackup.manifest");
             const size_t at = text.find("\nf 0600 ") + 8;
             text[at] = text[at] == '1' ? '2' : '1';
             std::ofstream(f + "/zrbackup.manifest", std::ios::trunc) << text;
         },
         "it was altered"},
        {"the manifest of another backup",
         [&](auto& f) { fs::copy_file(m_work / "other/zrbackup.manifest", f + "/zrbackup.manifest",
                                      fs::copy_options::overwrite_existing); },
         "the manifest"},
        {"no manifest (a backup that did not finish)", [](auto& f) { fs::remove(f + "/zrbackup.manifest"); },
         "the backup did not finish"},
        {"the wrong password", [](auto&) {}, "Invalid password", "not the password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = CopyOf(backup, "case");
        c.damage(folder);
        auto verify = Zrbackup({"-verify", "-path", folder, "-password", c.password});
        EXPECT_NE(verify.exitCode, 0) << verify.output;
        EXPECT_NE(verify.output.find(c.part), std::string::npos) << verify.output;
        EXPECT_EQ(verify.output.find("is sound."), std::string::npos) << verify.output;

        auto restore = Zrbackup({"-restore", "-path", folder, "-password", c.password});
        EXPECT_NE(restore.exitCode, 0) << restore.output;
        EXPECT_NE(restore.output.find("FAILED - "), std::string::npos) << restore.output;
        EXPECT_NE(restore.output.find(c.part), std::string::npos) << restore.output;
        EXPECT_EQ(restore.output.find("Opening SCM"), std::string::npos) << "the services were touched";
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_TRUE(NoCheckedCopyLeft());
    }
    // Not one of the refused restores wrote anything, and none touched the services.
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    EXPECT_TRUE(ServerRunning());
}

TEST_F(TrustE2E, ARestoreThatFailsAfterItsFirstWriteIsRolledBack) {
    const std::string backup = Backup();
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;  // the backup copy, or the installation
        std::string failure;
    } cases[] = {
        {"a database file that passes the checks but does not load",
         [](auto& f) {
             // Within the load's rules, but the view's table is missing.
             std::ofstream(f + "/orvsqldb.bkp", std::ios::trunc)
                 << "-- MariaDB dump 10.19\nCREATE VIEW `broken` AS select `id` from `missing`;\n-- Dump completed on 2026-12-01\n";
             ZRCMPWD::RunKeys keys;
             ZRBK::WriteManifest(f, kPassword, keys);
         },
         "Database Server returned error while restoring"},
        {"a data folder that cannot be written",
         [&](auto& f) {
             // A folder of the backup meets a file of the same name in the
             // installation: the merge of the folder fails.
             std::string inBackup;
             for (const auto& e : fs::directory_iterator(f + "/Packages"))
                 if (e.is_directory()) inBackup = e.path().filename();
             ASSERT_FALSE(inBackup.empty());
             const std::string target = m_installation->Root() + "/data/share/Packages/" + inBackup;
             fs::remove_all(target);
             std::ofstream(target) << "in the way\n";
         },
         "FAILED - "},
        {"a file of the backup that meets a folder",
         [&](auto& f) {
             // The reverse: the merge writes the folder's other files, then
             // cannot put the file where the folder is.
             std::vector<std::string> packages;
             for (const auto& e : fs::directory_iterator(f + "/Packages"))
                 if (e.is_directory() && fs::is_directory(m_installation->Root() + "/data/share/Packages/" +
                                                          e.path().filename().string()))
                     packages.push_back(m_installation->Root() + "/data/share/Packages/" + e.path().filename().string());
             ASSERT_GE(packages.size(), 2u);
             std::ofstream(packages[0] + "/package.ini", std::ios::trunc) << "the installation's own\n";
             const std::string target = packages[1] + "/package.ini";
             fs::remove_all(target);
             fs::create_directories(target + "/inside");
             std::ofstream(target + "/inside/kept.txt") << "kept\n";
         },
         "FAILED - "},
    };
    const std::string packages = m_installation->Root() + "/data/share/Packages";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = CopyOf(backup, "case");
        m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 5 = 1");
        c.damage(folder);
        const std::string before = FullDigest(), merged = zrtest::TreeDigest(packages);
        auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
        EXPECT_NE(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find(c.failure), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("the installation was rolled back"), std::string::npos) << r.output;
        EXPECT_LT(r.output.find("the installation was rolled back"), r.output.find("FAILED - ")) << r.output;
        EXPECT_EQ(DigestDifference(before, FullDigest()), "");
        EXPECT_EQ(DigestDifference(merged, zrtest::TreeDigest(packages)), "") << "owners, modes and times too";
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_TRUE(RollbackSchemas().empty()) << "the tables came back from their rollback schema";
        EXPECT_TRUE(ServerRunning());
    }
}

TEST_F(TrustE2E, TheSafetyCopyOfAMergedFolderHoldsOnlyWhatTheRestoreReplaces) {
    const std::string backup = Backup();
    const std::string packages = m_installation->Root() + "/data/share/Packages";
    const auto at = [&](const std::string& name) { return packages + "/" + name; };
    // Replaced by the restore: a file (another owner and mode, too) and a link.
    std::ofstream(at("Package 1 (x64)/package.ini"), std::ios::trunc) << "the installation's own\n";
    fs::permissions(at("Package 1 (x64)/package.ini"), fs::perms(0600));
    ASSERT_EQ(::chown(at("Package 1 (x64)/package.ini").c_str(), 4321, 4321), 0);
    fs::remove(at("current"));
    fs::create_symlink("Package 2 (x64)", at("current"));
    // Left alone: files the backup does not have.
    std::ofstream(at("Package 1 (x64)/local.txt")) << "only here\n";
    std::ofstream(at("local.bin")) << std::string(8 << 20, 'x');
    // Added by the restore: a file and a whole folder.
    fs::remove(at("Package 3 (x64)/setup.sh"));
    fs::remove_all(at("Package 4 (x64)"));
    // A folder both have, whose owner, mode and times the merge sets.
    fs::permissions(at("Package 5 (x64)"), fs::perms(0700));
    ASSERT_EQ(::chown(at("Package 5 (x64)").c_str(), 4321, 4321), 0);
    const std::string before = FullDigest(), merged = zrtest::TreeDigest(packages);
    // What the restore replaces: the files and links of the backup's
    // folder that the installation has.
    std::set<std::string> replaced;
    for (const auto& e : fs::recursive_directory_iterator(backup + "/Packages")) {
        const std::string name = e.path().lexically_relative(backup + "/Packages");
        if ((!e.is_directory() || e.is_symlink()) && fs::exists(fs::symlink_status(at(name)))) replaced.insert(name);
    }
    ASSERT_FALSE(replaced.contains("Package 3 (x64)/setup.sh"));

    auto r = Zrbackup({"-restore", "-path", backup, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    ASSERT_NE(DigestDifference(merged, zrtest::TreeDigest(packages)), "");

    // The copy of the folder holds what the restore replaced, nothing else:
    // not the files the backup lacks.
    std::string saved;
    for (const auto& e : fs::directory_iterator(m_installation->Root() + "/rollback")) {
        const auto journal = nlohmann::json::parse(ReadText(e.path() / "journal.json"));
        for (const auto& f : journal["folders"])
            if (f["path"] == packages) saved = e.path() / f["saved"].get<std::string>();
    }
    ASSERT_FALSE(saved.empty());
    std::set<std::string> held;
    for (const auto& e : fs::recursive_directory_iterator(saved))
        if (!e.is_directory() || e.is_symlink()) held.insert(e.path().lexically_relative(saved));
    std::vector<std::string> differ;
    std::set_symmetric_difference(held.begin(), held.end(), replaced.begin(), replaced.end(), std::back_inserter(differ));
    EXPECT_EQ(differ, std::vector<std::string>{});
    EXPECT_EQ(ReadText(saved + "/Package 1 (x64)/package.ini"), "the installation's own\n");
    EXPECT_EQ(fs::read_symlink(saved + "/current"), "Package 2 (x64)");

    r = Zrbackup({"-rollback"});
    EXPECT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(DigestDifference(merged, zrtest::TreeDigest(packages)), "") << "owners, modes and times too";
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");
}

TEST_F(TrustE2E, AKilledRestoreLeavesNothingRunningAndIsUndoneWithRollback) {
    // Enough data that the load takes a moment.
    m_server.Admin("CREATE TABLE zrsrv_db.bulk (id INT PRIMARY KEY, payload VARCHAR(200))");
    m_server.Admin("INSERT INTO zrsrv_db.bulk SELECT seq, REPEAT('x', 200) FROM zrsrv_db.seq_1_to_150000");
    const std::string backup = Backup();
    struct Moment {
        const char* what;
        std::string marker;  // killed as soon as the output shows it
    } moments[] = {
        {"while the data folders are written", "Copy 'srv'"},
        {"while a folder it merges into is written", "Copy 'Packages'"},
        {"while the database loads", "Restoring database..."},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.what);
        m_server.Admin("DELETE FROM zrsrv_db.bulk WHERE id % 7 = 0");
        const std::string before = FullDigest();
        std::vector<pid_t> runProcesses;
        {
            BackgroundRun run(Program(), {"-restore", "-path", backup, "-password", kPassword});
            ASSERT_TRUE(run.WaitFor(m.marker)) << run.Output();
            if (std::string(m.what).find("database") != std::string::npos) {
                // Past the watchdogs: the load tool and what it started are at work.
                for (int i = 0; i < 300 && !WithCommand(Descendants(run.Pid()), "zrcmdbrs"); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ASSERT_TRUE(WithCommand(Descendants(run.Pid()), "zrcmdbrs"));
            }
            runProcesses = Descendants(run.Pid());
            run.Kill();
        }
        // The watchdogs end the run's tools, bring the services back (they
        // may not stay up on a half-restored database) and end; nothing the
        // run started outlives them.
        for (int i = 0; i < 600 && std::any_of(runProcesses.begin(), runProcesses.end(), Alive); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (pid_t pid : runProcesses) EXPECT_FALSE(Alive(pid)) << pid;
        EXPECT_EQ(UnfinishedRestoreFlag(), 1u);
        // Killed after the safety copy: the database's tables are in their
        // rollback schema.
        auto schemas = RollbackSchemas();
        ASSERT_EQ(schemas.size(), 1u);
        EXPECT_GT(schemas.begin()->second, 0);
        auto refused = Zrbackup({"-path", m_work / "again", "-password", kPassword});
        EXPECT_NE(refused.output.find("An earlier restore did not finish, so the installation is incomplete. Run 'zrbackup -rollback'"), std::string::npos)
            << refused.output;

        auto r = Zrbackup({"-rollback"});
        EXPECT_TRUE(Succeeded(r)) << r.output;
        EXPECT_EQ(DigestDifference(before, FullDigest()), "");
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
        EXPECT_TRUE(RollbackSchemas().empty());
        EXPECT_TRUE(ServerRunning());
    }
}

TEST_F(TrustE2E, ASuccessfulRestoreKeepsOneSafetyCopyToUndoIt) {
    const std::string backup = Backup();
    const std::string original = m_installation->Digest();
    for (int round = 0; round < 2; ++round) {
        m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = " + std::to_string(round));
        fs::remove(m_work / "trace.log");
        auto r = Zrbackup({"-restore", "-path", backup, "-password", kPassword});
        ASSERT_TRUE(Succeeded(r)) << r.output;
        EXPECT_NE(r.output.find("keeps"), std::string::npos) << "says the disk the copy keeps\n" << r.output;
    }
    // The first restore's copy went once the services were back, with the
    // schema its tables were moved into.
    const std::string trace = ReadText(m_work / "trace.log");
    EXPECT_NE(trace.find("the database's tables move into the schema"), std::string::npos) << trace;
    EXPECT_EQ(RollbackSchemas().size(), 1u);
    ASSERT_NE(trace.find("Removing the older safety copy"), std::string::npos) << trace;
    EXPECT_LT(trace.find("Services released"), trace.find("Removing the older safety copy")) << trace;
    const std::string copies = m_installation->Root() + "/rollback";
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(copies)) {
        count += e.is_directory();
        // A safety copy holds the installation's secrets.
        EXPECT_EQ(e.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path();
    }
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(fs::status(copies).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = 1");
    const std::string beforeRestore = FullDigest();
    auto r = Zrbackup({"-restore", "-path", backup, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    // (A restore also gives the server a fresh id: the database tells.)
    EXPECT_EQ(DigestDifference(original, m_installation->Digest()), "");
    r = Zrbackup({"-rollback"});
    EXPECT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(DigestDifference(beforeRestore, FullDigest()), "") << "-rollback undoes the last restore";
    EXPECT_TRUE(RollbackSchemas().empty());
    r = Zrbackup({"-rollback"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("There is no safety copy"), std::string::npos) << r.output;

    // The server flag can keep none after a successful restore.
    ::setenv("ZRSUITE_ROOT", m_installation->Root().c_str(), 1);
    ZRPRSS::SaveServerFlag("ZRBACKUP_RollbackCopies", std::uint32_t{0});
    r = Zrbackup({"-restore", "-path", backup, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    EXPECT_EQ(r.output.find("keeps"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_empty(copies));
    EXPECT_TRUE(RollbackSchemas().empty());
    EXPECT_EQ(DigestDifference(original, m_installation->Digest()), "");
}

// Where the tables cannot move into a rollback schema (a table whose engine
// the move leaves alone, a database account that may not create another
// schema), the safety copy holds the dump of the database, in the journal's
// form of before the tables could move; the restore goes on, and -rollback
// puts the dump back.
TEST_F(TrustE2E, WhereTheTablesCannotMoveTheSafetyCopyHoldsADump) {
    const std::string backup = Backup();
    auto restrictAccount = [&] {
        m_server.Admin("DROP TABLE zrsrv_db.cache");
        auto storage = ZRDB_CreateDbConnStorageSingle(*m_server.AdminParams());
        auto rs = storage->GetConnection()->ExecuteQuery(
            "SELECT User FROM mysql.user WHERE Host = 'localhost' AND User NOT IN ('root', 'mysql', 'mariadb.sys', '')");
        ASSERT_FALSE(rs->IsEOF());
        const std::string user = "'" + rs->GetField(0).value_or("") + "'@'localhost'";
        m_server.Admin("REVOKE ALL PRIVILEGES, GRANT OPTION FROM " + user);
        m_server.Admin("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, INDEX, ALTER, CREATE TEMPORARY TABLES, LOCK TABLES, "
                       "EXECUTE, CREATE VIEW, SHOW VIEW, CREATE ROUTINE, ALTER ROUTINE, EVENT, TRIGGER ON `zrsrv_db`.* TO " + user);
        // The database step switches to `mysql` before it drops the database.
        m_server.Admin("GRANT SELECT ON `mysql`.`db` TO " + user);
    };
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* traced;
    } cases[] = {
        {"a MEMORY table",
         [&] {
             m_server.Admin("CREATE TABLE zrsrv_db.cache (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=MEMORY");
             m_server.Admin("INSERT INTO zrsrv_db.cache VALUES (1, 'one'), (2, 'two')");
         },
         "its tables cannot move: the table 'cache' has the engine MEMORY"},
        {"an account granted its own database alone", restrictAccount, "its tables could not be made ready to move"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = 0");
        const std::string before = FullDigest();
        fs::remove(m_work / "trace.log");
        auto r = Zrbackup({"-restore", "-path", backup, "-password", kPassword});
        ASSERT_TRUE(Succeeded(r)) << r.output;
        EXPECT_TRUE(RollbackSchemas().empty());
        const std::string trace = ReadText(m_work / "trace.log");
        EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(m_installation->Root() + "/rollback")) copies.push_back(e.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(fs::exists(copies[0] / "database.sql"));
        const auto journal = nlohmann::json::parse(ReadText(copies[0] / "journal.json"));
        EXPECT_EQ(journal["database"], nlohmann::json({{"type", "MYSQL"}, {"existed", true}}));

        r = Zrbackup({"-rollback"});
        EXPECT_TRUE(Succeeded(r)) << r.output;
        EXPECT_EQ(DigestDifference(before, FullDigest()), "");
        EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
    }
}

// Crafted folders cost a check seconds, not gigabytes: each is refused by
// -verify and by a restore, with or without -allow_unsigned, before the
// services are touched and with the installation unchanged.
// (bench/crafted_inputs.sh measures their time and memory.)
TEST_F(TrustE2E, CraftedFoldersAreRefusedBeforeAnythingIsWritten) {
    const std::string backup = Backup();
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    const std::string before = FullDigest();
    for (const auto& c : zrtest::crafted::Cases()) {
        SCOPED_TRACE(c.what);
        const std::string folder = CopyOf(backup, "crafted");
        c.make(folder, kPassword);
        auto verify = Zrbackup({"-verify", "-path", folder, "-password", kPassword});
        EXPECT_NE(verify.exitCode, 0) << verify.output;
        EXPECT_NE(verify.output.find(c.refusal), std::string::npos) << verify.output;
        EXPECT_EQ(verify.output.find("is sound."), std::string::npos) << verify.output;
        for (bool allow : {false, true}) {
            std::vector<std::string> args = {"-restore", "-path", folder, "-password", kPassword};
            if (allow) args.push_back("-allow_unsigned");
            if (allow && std::string(c.name) == "unsigned") continue;  // the next test restores it
            auto restore = Zrbackup(args);
            EXPECT_NE(restore.exitCode, 0) << restore.output;
            EXPECT_NE(restore.output.find(c.refusal), std::string::npos) << restore.output;
            EXPECT_EQ(restore.output.find("Opening SCM"), std::string::npos) << "the services were touched";
        }
    }
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    EXPECT_EQ(UnfinishedRestoreFlag(), 0u);
    EXPECT_TRUE(ServerRunning());
}

// A backup without its manifest and the marker that promises one is
// unsigned: -verify says so and exits 5, a restore refuses it, and only
// -allow_unsigned restores it, with a warning on the console and in the
// event log.
TEST_F(TrustE2E, AnUnsignedBackupIsRestoredOnlyWhenAllowed) {
    const std::string backup = Backup();
    const std::string original = m_installation->Digest();
    zrtest::crafted::Unsigned(backup);
    // An edited file goes unnoticed without a manifest: exactly why it is refused.
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 3 = 0");
    const std::string before = FullDigest();

    auto verify = Zrbackup({"-verify", "-path", backup, "-password", kPassword});
    EXPECT_EQ(verify.exitCode, 5) << verify.output;
    EXPECT_NE(verify.output.find("is unsigned: it has no manifest"), std::string::npos) << verify.output;
    EXPECT_EQ(verify.output.find("is sound."), std::string::npos) << verify.output;
    auto refused = Zrbackup({"-restore", "-path", backup, "-password", kPassword});
    EXPECT_EQ(refused.exitCode, 5) << refused.output;
    EXPECT_NE(refused.output.find("FAILED - The backup in '" + backup + "' is unsigned"), std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("Opening SCM"), std::string::npos) << "the services were touched";
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");

    auto allowedVerify = Zrbackup({"-verify", "-allow_unsigned", "-path", backup, "-password", kPassword});
    EXPECT_EQ(allowedVerify.exitCode, 0) << allowedVerify.output;
    EXPECT_NE(allowedVerify.output.find("Warning: the backup in '" + backup + "' is unsigned"), std::string::npos)
        << allowedVerify.output;
    auto r = Zrbackup({"-restore", "-allow_unsigned", "-path", backup, "-password", kPassword});
    ASSERT_TRUE(Succeeded(r)) << r.output;
    const std::string warning = "Warning: the backup in '" + backup + "' is unsigned (it has no manifest)";
    EXPECT_NE(r.output.find(warning), std::string::npos) << r.output;
    EXPECT_NE(ReadText(m_installation->Root() + "/log/events.jsonl").find(warning), std::string::npos);
    EXPECT_EQ(DigestDifference(original, m_installation->Digest()), "");
    EXPECT_TRUE(ServerRunning());
}

}  // namespace

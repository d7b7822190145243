// The suite's dump and load tools (zrsqldmp, zrcmdbrs) on a provisioned
// installation whose database lives on a private MariaDB server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "database/mariadb_server.h"
#include "dump/dump_check.h"
#include "dump/dump_container.h"
#include "dump/sql_dump_reader.h"
#include "db/tool_params.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/file.h"
#include "std/unique_fd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

// Reads the whole result into strings; a NULL field becomes the text NULL, so it compares equal to
// a stored string "NULL".
Rows Query(ZRDB::DbConnection& db, const std::string& sql) {
    Rows rows;
    for (auto rs = db.ExecuteQuery(sql); !rs->IsEOF(); rs->MoveNext()) {
        std::vector<std::string> row;
        for (std::size_t c = 0; c < rs->GetFieldCount(); ++c) row.push_back(rs->GetField(c).value_or("NULL"));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Each test runs on an installation whose database zrsrv_db lives on a private server. m_admin
// connects as the administrator and m_login with the connection data stored in the installation's
// server settings. When NotReady() is true, SetUp returns before opening either.
class DbTools : public zrtest::DbInstallationTest {
protected:
    void SetUp() override {
        DbInstallationTest::SetUp();
        if (NotReady()) return;
        m_admin = ZRDB_CreateDbConnStorageSingle(*m_server.AdminParams());
        m_login = ZRDB_CreateDbConnStorageSingle(*ConnectionData());
    }

    ZRPAR::ParamsPtr ConnectionData() {
        // On each call it opens the existing server settings storage read-only and returns the
        // connection parameters kept there, the same ones the dump tool is given.
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        return storage->Read("1093", "1.0.0.0", "87")->GetParams("ZRSRV_CONNECTION_DATA");
    }

    // The administrator's and the server login's sessions.
    ZRDB::DbConnection& Admin() { return *m_admin->GetConnection(); }
    // Both return the storage's current session; after Close, the next call gets a new session.
    ZRDB::DbConnection& Login() { return *m_login->GetConnection(); }

    // Runs a tool with its temporary folder in a folder of this test, so the
    // test can see that no file is left behind.
    zrtest::RunResult Tool(const char* name, const std::vector<std::string>& args) {
        // The folder is created before each run so that the emptiness checks afterwards find it.
        fs::create_directories(m_tmp);
        return zrtest::Run(zrtest::BinaryPath(std::string("apps/zrbackup/") + name), args, {.env = {{"TMPDIR", m_tmp}}});
    }
    zrtest::RunResult Dump(const std::string& file) {
        // The dump tool receives the connection data as one encoded argument; the load tool gets
        // only the input file.
        return Tool("zrsqldmp", {"-tl", "4", "-o", file, "-a", ZRDB::EncodeToolParams(*ConnectionData())});
    }
    zrtest::RunResult Load(const std::string& file) { return Tool("zrcmdbrs", {"-tl", "4", "-i", file}); }

    // The database empty, as the restore leaves it for the load tool.
    void Recreate() {
        // DROP IF EXISTS lets this run whether or not the database exists; closing m_login makes
        // the next Login() start a new session on the new database.
        Admin().ExecuteStatement("DROP DATABASE IF EXISTS zrsrv_db");
        Admin().ExecuteStatement("CREATE DATABASE zrsrv_db DEFAULT CHARACTER SET ascii COLLATE ascii_general_ci");
        m_login->Close();
    }

    // Everything of the database a restore must give back: each table's
    // definition, row count and checksum, and the definitions of views,
    // routines, triggers and events.
    std::vector<std::string> Snapshot() {
        std::vector<std::string> lines;
        auto& db = Admin();
        // The unqualified SHOW and CHECKSUM statements below need zrsrv_db as the current database
        // of the administrator's session.
        db.ExecuteStatement("USE zrsrv_db");
        for (const auto& t : Query(db, "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES "
                                       "WHERE TABLE_SCHEMA = 'zrsrv_db' ORDER BY TABLE_NAME")) {
            // Names come from the catalogue and are wrapped in backticks for the statements that
            // follow.
            const std::string name = "`" + t[0] + "`";
            if (t[1] == "VIEW") {
                // Column 1 of SHOW CREATE VIEW and of SHOW CREATE TABLE holds the statement.
                lines.push_back(Query(db, "SHOW CREATE VIEW " + name)[0][1]);
                continue;
            }
            // Each table also adds a line with its row count and its extended checksum. The
            // versioned case lists id:v pairs instead, which relies on those two columns, as the
            // versioned table of the round-trip cases has.
            lines.push_back(Query(db, "SHOW CREATE TABLE " + name)[0][1]);
            // A system-versioned table comes back with its current rows
            // only, stamped anew: its checksum, which covers the stamps, differs.
            lines.push_back(t[0] + " rows " + Query(db, "SELECT COUNT(*) FROM " + name)[0][0] + " checksum " +
                            (t[1] == "SYSTEM VERSIONED" ? Query(db, "SELECT GROUP_CONCAT(id, ':', v ORDER BY id) FROM " + name)[0][0]
                                                        : Query(db, "CHECKSUM TABLE " + name + " EXTENDED")[0][1]));
        }
        // Routines and triggers give their statement in column 2, events in column 3; a trigger's
        // action order is appended, so a changed firing order counts as a difference.
        for (const auto& r : Query(db, "SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES "
                                       "WHERE ROUTINE_SCHEMA = 'zrsrv_db' ORDER BY ROUTINE_NAME"))
            lines.push_back(Query(db, "SHOW CREATE " + r[1] + " `" + r[0] + "`")[0][2]);
        for (const auto& t : Query(db, "SELECT TRIGGER_NAME, ACTION_ORDER FROM information_schema.TRIGGERS "
                                       "WHERE TRIGGER_SCHEMA = 'zrsrv_db' ORDER BY TRIGGER_NAME"))
            lines.push_back(Query(db, "SHOW CREATE TRIGGER `" + t[0] + "`")[0][2] + " order " + t[1]);
        for (const auto& e : Query(db, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'zrsrv_db' "
                                       "ORDER BY EVENT_NAME"))
            lines.push_back(Query(db, "SHOW CREATE EVENT `" + e[0] + "`")[0][3]);
        // Leaves the administrator's session outside zrsrv_db before that database is dropped or
        // loaded again.
        db.ExecuteStatement("USE mysql");
        return lines;
    }

    // Dumps, loads into the re-created database and compares.
    void RoundTrip(const std::string& name) {
        // Every failure below is labelled with the case name.
        SCOPED_TRACE(name);
        const auto before = Snapshot();
        const std::string file = m_work / (name + ".bkp");
        auto r = Dump(file);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The dump must pass the completeness check before the database is emptied.
        EXPECT_NO_THROW(ZRDB::CheckDumpComplete(file));
        Recreate();
        r = Load(file);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(Snapshot(), before);
        // Every temporary file a tool wrote must be gone after a successful load.
        EXPECT_TRUE(fs::is_empty(m_tmp)) << "a file was left behind";
    }

    ZRDB::DbConnStoragePtr m_admin, m_login;
    zrtest::TempDir m_work;
    // Initialised from m_work, which must stay declared above it so that it is constructed first.
    std::string m_tmp = m_work / "tmp";
};

TEST_F(DbTools, DumpAndLoadGiveBackTheSameDatabase) {
    // Digest summarises the installation's state: it must change when the database is dropped and
    // match again after the load.
    const std::string before = m_installation->Digest();
    const std::string dump = m_work / "orvsqldb.bkp";
    auto r = Dump(dump);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("zrsqldmp: done"), std::string::npos) << r.output;
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    // Only the permission bits are compared; 0600 leaves group and others no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the dump holds the whole database
    // No .partial file may remain next to the finished dump.
    EXPECT_FALSE(fs::exists(dump + ".partial"));
    const auto bytes = ZRSTD::ReadFile(dump);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(ZRDB::IsDumpContainer(text));
    for (const char* part : {"CREATE TABLE `hosts`", "TRIGGER", "PROCEDURE `zqsrv_fixdb`", "VIEW `v_host_activity`"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(text.find("CREATE DATABASE"), std::string::npos);  // loads into a database of any name
    EXPECT_EQ(text.find("DEFINER="), std::string::npos);          // objects belong to whoever loads them
    EXPECT_NO_THROW(ZRDB::CheckDumpComplete(dump));

    // Damage the database, re-create it empty, load the dump.
    m_server.Admin("DROP DATABASE zrsrv_db");
    EXPECT_NE(m_installation->Digest(), before);
    Recreate();
    r = Load(dump);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("zrcmdbrs: done"), std::string::npos) << r.output;
    // The load tool's output names the account it ran as.
    EXPECT_NE(r.output.find("as 'nobody'"), std::string::npos) << r.output;
    EXPECT_EQ(m_installation->Digest(), before);
    EXPECT_TRUE(fs::is_empty(m_tmp)) << "a file was left behind";
    // The password never shows in a log.
    for (const auto& log : {std::string("zrsqldmp"), std::string("zrcmdbrs")}) {
        auto trace = ZRSTD::ReadFile(*m_installation / ("log/" + log + ".trace.log"));
        // This run of quoting characters may appear in neither tool's trace log.
        EXPECT_EQ(std::string(trace.begin(), trace.end()).find("#\"';\\ ="), std::string::npos) << log;
    }
}

// "-only objects" saves what cannot follow the tables into another schema:
// the views, routines and triggers, no table; loaded into the database as
// it is, they come back beside its tables.
TEST_F(DbTools, TheObjectsAloneDumpAndLoadBesideTheTables) {
    const auto before = Snapshot();
    const std::string file = m_work / "objects.dump";
    // With "-only objects" the dump holds the database's objects other than tables.
    auto r = Tool("zrsqldmp", {"-tl", "4", "-o", file, "-a", ZRDB::EncodeToolParams(*ConnectionData()), "-only", "objects"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto bytes = ZRSTD::ReadFile(file);
    const std::string text(bytes.begin(), bytes.end());
    for (const char* part : {"TRIGGER", "PROCEDURE `zqsrv_fixdb`", "VIEW `v_host_activity`"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(text.find("CREATE TABLE"), std::string::npos);
    // The names are qualified with zrsrv_db because Snapshot left the administrator's session in
    // mysql.
    for (const char* drop : {"DROP VIEW zrsrv_db.v_host_activity", "DROP PROCEDURE zrsrv_db.zqsrv_fixdb",
                             "DROP TRIGGER zrsrv_db.trg_host_events_ai"})
        Admin().ExecuteStatement(drop);
    r = Load(file);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The load must put exactly those objects back beside the untouched tables.
    EXPECT_EQ(Snapshot(), before);
}

// Each case starts from an empty database and fills it through the server login. It then closes
// that session, so the filler's session settings end with it, and runs a round trip.
TEST_F(DbTools, DatabasesOfEveryShapeRoundTrip) {
    struct Case {
        const char* name;
        std::function<void(ZRDB::DbConnection&)> fill;
    } cases[] = {
        {"an empty database", [](ZRDB::DbConnection&) {}},
        {"many small tables",
         [](ZRDB::DbConnection& db) {
             // 120 tables of three rows each; the third key is i+3, at least 3, so it never
             // clashes with keys 1 and 2.
             for (int i = 0; i < 120; ++i) {
                 const std::string t = "small_" + std::to_string(i);
                 db.ExecuteStatement("CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB");
                 db.ExecuteStatement("INSERT INTO " + t + " VALUES (1, 'a'), (2, NULL), (" + std::to_string(i + 3) + ", 'c')");
             }
         }},
        {"one large table read in parts",
         [](ZRDB::DbConnection& db) {
             // Keys over the whole signed range, so the parts' bounds are
             // large negative and positive numbers.
             db.ExecuteStatement("CREATE TABLE big (id BIGINT PRIMARY KEY, payload BLOB, note VARCHAR(100) CHARACTER SET utf8mb4) ENGINE=InnoDB");
             // Six passes of 4000 rows from the sequence tables give seq 1 to 24000. The formula
             // spreads the keys from about -4.61e18 at seq 1 to about +4.61e18 at seq 24000, and
             // the insert below adds the signed 64-bit minimum and maximum.
             for (int from = 1; from <= 24000; from += 4000)
                 db.ExecuteStatement("INSERT INTO big SELECT CAST(seq AS SIGNED) * 384307168202282 - 4611686018427387904, CONCAT(RANDOM_BYTES(1000), "
                                     "RANDOM_BYTES(1000)), CONCAT('Zeile ', seq, ' – ✓') FROM seq_" + std::to_string(from) +
                                     "_to_" + std::to_string(from + 3999));
             db.ExecuteStatement("INSERT INTO big VALUES (-9223372036854775808, NULL, 'min'), (9223372036854775807, '', 'max')");
             // ANALYZE TABLE refreshes the table's statistics after the bulk inserts.
             db.ExecuteStatement("ANALYZE TABLE big");
         }},
        {"every kind of column, engines without transactions",
         [](ZRDB::DbConnection& db) {
             db.ExecuteStatement(
                 "CREATE TABLE kinds (id INT AUTO_INCREMENT PRIMARY KEY, u BIGINT UNSIGNED, d DECIMAL(30,10), f FLOAT, "
                 "g DOUBLE, b BIT(13), dt DATETIME(6), ts TIMESTAMP(3) NULL, da DATE, ti TIME(2), y YEAR, e ENUM('a','b'), "
                 "s SET('x','y'), j JSON, t4 TEXT CHARACTER SET utf8mb4, l1 VARCHAR(20) CHARACTER SET latin1, "
                 "vb VARBINARY(30), lb LONGBLOB, pt POINT, gen INT AS (id * 2) VIRTUAL, st VARCHAR(30) AS (UPPER(l1)) STORED, "
                 "hid INT INVISIBLE DEFAULT 7) ENGINE=InnoDB");
             // NO_AUTO_VALUE_ON_ZERO lets the first row keep id 0, while the NULL id of the second
             // row gets a generated value; the mode stays on this session until it is closed after
             // the fill.
             db.ExecuteStatement("SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO'");
             db.ExecuteStatement(
                 "INSERT INTO kinds (id, u, d, f, g, b, dt, ts, da, ti, y, e, s, j, t4, l1, vb, lb, pt, hid) VALUES "
                 "(0, 18446744073709551615, -12345678901234567890.0123456789, 1.1, -2.2250738585072014e-308, b'1010101010101', "
                 "'2024-02-29 23:59:59.999999', '2038-01-19 03:14:07.499', '0000-00-00', '-838:59:59.99', 2155, 'b', 'x,y', "
                 "'{\"a\": [1, \"\\\\u00e4\"]}', 'Grüße 你好 \xF0\x9F\x94\x92 \\'q\\' \\\\ \\0', 'Ä\\n\\r\\t', 0x00275C0A1A22, "
                 "REPEAT(0xFF00, 300000), POINT(1.5, -2), 8), "
                 "(NULL, 0, 0, 0, 0, b'0', NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, '', '', '', '', NULL, NULL)");
             db.ExecuteStatement("CREATE TABLE myisam_t (id INT PRIMARY KEY, v TEXT) ENGINE=MyISAM");
             db.ExecuteStatement("INSERT INTO myisam_t VALUES (1, 'eins'), (2, 'zwei')");
             db.ExecuteStatement("CREATE TABLE aria_t (id INT, v VARCHAR(10)) ENGINE=Aria");
             // The table has no key and two identical rows, and both copies must come back.
             db.ExecuteStatement("INSERT INTO aria_t VALUES (1, 'x'), (1, 'x')");
             db.ExecuteStatement("CREATE TABLE versioned (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING");
             db.ExecuteStatement("INSERT INTO versioned VALUES (1, 1), (2, 2)");
             db.ExecuteStatement("CREATE TABLE parent (id INT PRIMARY KEY) ENGINE=InnoDB");
             db.ExecuteStatement("CREATE TABLE child (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES parent (id)) ENGINE=InnoDB");
             db.ExecuteStatement("INSERT INTO parent VALUES (1), (2)");
             // The child row with a NULL parent reference is valid under the foreign key.
             db.ExecuteStatement("INSERT INTO child VALUES (10, 1), (11, 2), (12, NULL)");
         }},
        {"views on views, triggers, routines and events",
         [](ZRDB::DbConnection& db) {
             db.ExecuteStatement("CREATE TABLE hosts (id INT PRIMARY KEY, name VARCHAR(50), n INT DEFAULT 0, log TEXT)");
             db.ExecuteStatement("INSERT INTO hosts (id, name) VALUES (1, 'eins'), (2, 'zwei'), (3, 'drei')");
             db.ExecuteStatement("CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2");
             // Names in the reverse order of their dependencies.
             db.ExecuteStatement("CREATE VIEW z_base AS SELECT id, name, twice(id) AS t FROM hosts");
             db.ExecuteStatement("CREATE VIEW m_middle AS SELECT id, t FROM z_base WHERE id > 1");
             // Each view reads the one that follows it by name, so creating views in name order
             // would fail: a_top needs m_middle, which needs z_base.
             db.ExecuteStatement("CREATE VIEW a_top AS SELECT COUNT(*) AS c, SUM(t) AS s FROM m_middle");
             db.ExecuteStatement("CREATE TRIGGER hosts_bu BEFORE UPDATE ON hosts FOR EACH ROW BEGIN "
                                 "SET NEW.n = OLD.n + 1; SET NEW.log = CONCAT(IFNULL(OLD.log, ''), ';'); END");
             db.ExecuteStatement("CREATE TRIGGER hosts_bu2 BEFORE UPDATE ON hosts FOR EACH ROW FOLLOWS hosts_bu "
                                 "SET NEW.name = LOWER(NEW.name)");
             // The trigger names z_count before that table exists, and the round trip must still
             // bring both back.
             db.ExecuteStatement("CREATE TRIGGER hosts_ai AFTER INSERT ON hosts FOR EACH ROW UPDATE z_count SET c = c + 1");
             db.ExecuteStatement("CREATE TABLE z_count (c INT)");
             db.ExecuteStatement("INSERT INTO z_count VALUES (3)");
             db.ExecuteStatement("CREATE PROCEDURE fix(IN k INT, OUT total INT) MODIFIES SQL DATA BEGIN "
                                 "DECLARE done INT DEFAULT 0; UPDATE hosts SET n = k WHERE id = k; "
                                 "SELECT SUM(n) INTO total FROM hosts; END");
             // The procedure's double-quoted names and its backslash read as written only under
             // this mode, which the round trip must carry with the procedure.
             db.ExecuteStatement("SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES'");
             db.ExecuteStatement("CREATE PROCEDURE \"ansi\"() SELECT 'back\\slash' AS \"quoted name\"");
             db.ExecuteStatement("SET SESSION sql_mode = DEFAULT");
             // The event is disabled and starts in the future, so it never runs during the test.
             db.ExecuteStatement("CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 03:00:00' DISABLE "
                                 "DO DELETE FROM hosts WHERE id < 0");
         }},
    };
    for (const auto& c : cases) {
        Recreate();
        c.fill(Login());
        m_login->Close();
        RoundTrip(c.name);
    }
}

TEST_F(DbTools, OlderSingleFileDumpsStillRestore) {
    // What the dump tool wrote before: the MariaDB dump client's output.
    const std::string dump = m_work / "orvsqldb.bkp";
    // The older format is written by the dump client, run through the shell straight into the file
    // that the load reads.
    zrtest::Run("/bin/sh", {"-c", "mariadb-dump --no-defaults --socket='" + m_server.Socket() +
                                      "' --user=root --single-transaction --routines --triggers --events -- zrsrv_db > '" + dump + "'"});
    const auto before = Snapshot();
    EXPECT_NO_THROW(ZRDB::CheckDumpComplete(dump));
    Recreate();
    auto r = Load(dump);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The load must recognise the single-file format and report that it checked the file.
    EXPECT_NE(r.output.find("a single SQL dump, checked"), std::string::npos) << r.output;
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(DbTools, FailuresExitNonZeroAndLeaveNoFile) {
    const std::string dump = m_work / "orvsqldb.bkp";
    // A database that does not exist: the dump tool fails and writes nothing.
    auto params = ConnectionData();
    params->Replace("ZRDBCON_DB", std::string("no_such_db"));
    // The database does not exist on the server: the tool must exit with 1, print FAILED, and
    // leave neither the dump nor its .partial file.
    auto r = Tool("zrsqldmp", {"-o", dump, "-a", ZRDB::EncodeToolParams(*params)});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FAILED"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_FALSE(fs::exists(dump + ".partial"));

    struct Case {
        const char* tool;
        std::vector<std::string> args;
    } cases[] = {
        {"zrsqldmp", {"-o", dump, "-a", "not base64"}},
        {"zrsqldmp", {"-o", dump}},
        {"zrsqldmp", {"-o", m_work / "missing/folder/dump", "-a", ZRDB::EncodeToolParams(*ConnectionData())}},
        {"zrcmdbrs", {"-i", m_work / "missing.bkp"}},
        {"zrcmdbrs", {}},
    };
    // Bad encoded settings, no settings, an output folder that does not exist, a missing input
    // file and no arguments must each end with a non-zero exit code.
    for (const auto& c : cases) {
        r = Tool(c.tool, c.args);
        EXPECT_NE(r.exitCode, 0) << c.tool << " " << r.output;
    }
    // None of these runs may leave a file in the temporary folder.
    EXPECT_TRUE(fs::is_empty(m_tmp));

    // Something the load would refuse is not dumped at all.
    Login().ExecuteStatement("CREATE PROCEDURE leak() SELECT * FROM hosts INTO OUTFILE '/tmp/hosts.txt'");
    r = Dump(dump);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("routine 'leak' cannot be dumped"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dump));
    Login().ExecuteStatement("DROP PROCEDURE leak");

    // A damaged dump: the load refuses it before it writes anything.
    r = Dump(dump);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // A file cut to half its size must be caught both by CheckDumpComplete and by the load, which
    // exits 1 before the installation's state changes.
    fs::resize_file(dump, fs::file_size(dump) / 2);
    EXPECT_THROW(ZRDB::CheckDumpComplete(dump), ZRSTD::Error) << "a dump cut in half passes as complete";
    const std::string before = m_installation->Digest();
    r = Load(dump);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FAILED"), std::string::npos) << r.output;
    EXPECT_EQ(m_installation->Digest(), before);
}

TEST_F(DbTools, HostileDumpsAreRefusedBeforeAnythingIsWritten) {
    // The head holds ZRDB::kSandboxLine, the dump client's comment lines and a canary table. Each
    // hostile statement goes between the head and the completion line, so that statement alone
    // makes the file unacceptable.
    const std::string head = std::string(ZRDB::kSandboxLine) + "\n-- MariaDB dump 10.19  Distrib 10.11\n--\n"
                             "-- Host: localhost    Database: zrsrv_db\n/*!40101 SET NAMES utf8mb4 */;\n"
                             "CREATE TABLE `canary` (`id` int);\nINSERT INTO `canary` VALUES (1);\n";
    const std::string tail = "\n-- Dump completed on 2026-12-13 10:00:00\n";
    const std::string secret = m_work / "secret.txt";
    std::ofstream(secret) << "root:secret\n";
    const char* statements[] = {
        "LOAD DATA LOCAL INFILE '@SECRET@' INTO TABLE `canary`;",
        "/*!50000 LOAD DATA INFILE '@SECRET@' INTO TABLE canary */;",
        "\\! cat @SECRET@\n;",
        "system cat @SECRET@;",
        "SELECT * FROM canary INTO OUTFILE '@SECRET@.out';",
        "GRANT ALL ON *.* TO 'zrsrv'@'localhost';",
        "CREATE USER intruder IDENTIFIED BY 'x';",
        "USE mysql;",
        "INSERT INTO mysql.db VALUES ('%','zrsrv_db','intruder','Y','Y','Y','Y','Y','Y','N','N','N','N','N','N','N','N','N','N','N','N','N','N');",
        "INSTALL SONAME 'ha_connect';",
        "SET GLOBAL event_scheduler = ON;",
        "DELIMITER ;;\nCREATE TRIGGER t AFTER INSERT ON canary FOR EACH ROW INSERT INTO mysql.tables_priv VALUES (1);;\nDELIMITER ;",
        "INSERT INTO `canary` VALUES ((SELECT LOAD_FILE('@SECRET@')));",
    };
    const std::string before = m_installation->Digest();
    for (const char* statement : statements) {
        std::string text = statement;
        // Replaces every @SECRET@, eight characters long, with the secret file's path.
        for (auto at = text.find("@SECRET@"); at != std::string::npos; at = text.find("@SECRET@")) text.replace(at, 8, secret);
        SCOPED_TRACE(text);
        const std::string dump = m_work / "hostile.sql";
        std::ofstream(dump, std::ios::trunc) << head << text << tail;
        // Each file must fail the check and the load, the load must give its refusal message, and
        // the installation digest must stay as it was.
        EXPECT_THROW(ZRDB::CheckDumpComplete(dump), ZRSTD::Error);
        const auto r = Load(dump);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("holds what the load does not run"), std::string::npos) << r.output;
        EXPECT_EQ(m_installation->Digest(), before);
    }
    // A dump file whose trigger writes elsewhere.
    const std::string dump = m_work / "hostile.bkp";
    {
        // The container form is written through DumpWriter; Finish completes it inside this block,
        // before the checks read the file.
        ZRSTD::UniqueFd fd{::open(dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        ZRDB::DumpWriter writer(fd.Get(), dump);
        // A valid table entry, followed by a trigger whose body updates a table in mysql.
        writer.AddObject({ZRDB::DumpEntryKind::Table, "canary", "CREATE TABLE `canary` (`id` int)", ZRDB::kLoadSqlMode, "utf8mb4",
                          "utf8mb4_general_ci", {}, {}, {{"id", ZRDB::ColumnKind::Text}}});
        writer.AddObject({ZRDB::DumpEntryKind::Trigger, "t",
                          "CREATE TRIGGER `t` AFTER INSERT ON `canary` FOR EACH ROW UPDATE mysql.global_priv SET Priv = '{}'",
                          "", "utf8mb4", "utf8mb4_general_ci", "canary", {}, {}});
        writer.Finish("zrsrv_db", "10.11");
    }
    EXPECT_THROW(ZRDB::CheckDumpComplete(dump), ZRSTD::Error);
    const auto r = Load(dump);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("the trigger 't'"), std::string::npos) << r.output;
    // The canary table was never created, so the refusal came before the load wrote anything.
    EXPECT_TRUE(Query(Admin(), "SELECT 1 FROM information_schema.TABLES WHERE TABLE_NAME = 'canary'").empty());
    EXPECT_EQ(m_installation->Digest(), before);
}

TEST_F(DbTools, OneSnapshotWhileTheServerWrites) {
    // Each transaction of the writer adds one generation to every table and
    // moves money between accounts: a dump of one snapshot has the same
    // generations everywhere and the same total.
    auto& db = Login();
    // Four tables of 8000 rows with gen 0, and 100 accounts of 1000 each, 100000 in total.
    const char* tables[] = {"gen_a", "gen_b", "gen_c", "gen_d"};
    for (const char* t : tables) {
        db.ExecuteStatement(std::string("CREATE TABLE ") + t + " (id INT AUTO_INCREMENT PRIMARY KEY, gen INT, pad BLOB)");
        db.ExecuteStatement(std::string("INSERT INTO ") + t + " (gen, pad) SELECT 0, RANDOM_BYTES(800) FROM seq_1_to_8000");
    }
    db.ExecuteStatement("CREATE TABLE accounts (id INT PRIMARY KEY, amount INT)");
    db.ExecuteStatement("INSERT INTO accounts SELECT seq, 1000 FROM seq_1_to_100");
    // One round trip a transaction, so that many land while the dump runs.
    std::string step = "CREATE PROCEDURE step(g INT) BEGIN START TRANSACTION; ";
    for (const char* t : tables) step += std::string("INSERT INTO ") + t + " (gen, pad) VALUES (g, 'x'); ";
    // Account ids 1 + g % 100 and 1 + g * 7 % 100 both lie in 1..100. The 3 leaves one account and
    // reaches the other, so the sum stays 100000, even when both ids are the same, as for g = 50.
    step += "UPDATE accounts SET amount = amount - 3 WHERE id = 1 + g % 100; "
            "UPDATE accounts SET amount = amount + 3 WHERE id = 1 + g * 7 % 100; COMMIT; END";
    db.ExecuteStatement(step);
    m_login->Close();

    std::atomic<bool> stop{false};
    std::atomic<int> generation{0};
    // The writer uses its own storage and session; g advances only after a call succeeds, so
    // generation counts committed transactions.
    std::thread writer([&] {
        auto storage = ZRDB_CreateDbConnStorageSingle(*ConnectionData());
        auto w = storage->GetConnection();
        for (int g = 1; !stop;) {
            try {
                w->ExecuteStatement("CALL step(" + std::to_string(g) + ")");
                generation = g++;
            } catch (const ZRSTD::Error& e) {
                // The dump's lock may pick this transaction as a deadlock's
                // victim, as it would pick any writer of the server: again.
                if (e.Module() != "ZRDB" || e.Code() != 1957) throw;
            }
        }
    });
    while (generation < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The dump starts only after 20 generations, and the generation counts before and after the
    // dump must differ.
    const int first = generation;
    const std::string dump = m_work / "live.bkp";
    const auto r = Dump(dump);
    const int last = generation;
    stop = true;
    writer.join();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_GT(last, first) << "nothing was written while the dump ran";

    Recreate();
    const auto loaded = Load(dump);
    // After k committed generations each table holds 8000 + k rows with highest gen k. A single
    // snapshot gives the same COUNT/MAX text, for example 8025/25, for all four tables, so the set
    // has one element.
    ASSERT_EQ(loaded.exitCode, 0) << loaded.output;
    std::set<std::string> seen;
    for (const char* t : tables)
        seen.insert(Query(Admin(), std::string("SELECT CONCAT(COUNT(*), '/', MAX(gen)) FROM zrsrv_db.") + t)[0][0]);
    EXPECT_EQ(seen.size(), 1u) << "the tables come from different moments: " << *seen.begin() << " " << *seen.rbegin();
    // The transfers keep the total, so a consistent snapshot loads 100000.
    EXPECT_EQ(Query(Admin(), "SELECT SUM(amount) FROM zrsrv_db.accounts")[0][0], "100000");
}

TEST_F(DbTools, KilledToolsLeaveNoSecretFile) {
    const std::string dump = m_work / "orvsqldb.bkp";
    // A finished dump gives zrcmdbrs a file to load.
    ASSERT_EQ(Dump(dump).exitCode, 0);
    fs::create_directories(m_tmp);
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* hold;     // what the administrator holds so the tool waits
        const char* waiting;  // the tool's session state then
    } cases[] = {
        {"zrsqldmp", {"-o", m_work / "killed.bkp", "-a", ZRDB::EncodeToolParams(*ConnectionData())},
         "LOCK TABLES zrsrv_db.hosts WRITE", "Waiting for table metadata lock"},
        {"zrcmdbrs", {"-i", dump}, "FLUSH TABLES WITH READ LOCK", "Waiting for"},
    };
    // For each tool, an administrator session takes a lock the tool must wait for. The tool is
    // started directly, killed with SIGKILL while it waits, and must leave its temporary folder
    // empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // The load needs the emptied database that it normally loads into.
        if (std::string(c.tool) == "zrcmdbrs") Recreate();
        auto holder = ZRDB_CreateDbConnStorageSingle(*m_server.AdminParams());
        holder->GetConnection()->ExecuteStatement(c.hold);
        const std::string program = zrtest::BinaryPath(std::string("apps/zrbackup/") + c.tool);
        // posix_spawn takes char* arrays; the pointers point into program, c.args and envText, all
        // of which outlive the spawn.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // A minimal environment: the temporary folder, the suite root and a search path.
        std::vector<std::string> envText{"TMPDIR=" + m_tmp, "ZRSUITE_ROOT=" + m_installation->Root(), "PATH=/usr/bin:/bin"};
        std::vector<char*> env;
        for (auto& e : envText) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        // The tool's standard output goes to /dev/null.
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv.data(), env.data()), 0);
        posix_spawn_file_actions_destroy(&quiet);
        bool waiting = false;
        // Polls up to 600 times at 50 ms intervals, about 30 seconds, for a session of the login
        // zrsrv in the given waiting state.
        for (int i = 0; i < 600 && !waiting; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            waiting = !Query(Admin(), std::string("SELECT 1 FROM information_schema.PROCESSLIST WHERE USER = 'zrsrv' AND STATE LIKE '") +
                                          c.waiting + "%'").empty();
        }
        EXPECT_TRUE(waiting) << "the tool never waited for the lock";
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Releases the administrator's lock before the next case.
        holder->GetConnection()->ExecuteStatement("UNLOCK TABLES");
        EXPECT_TRUE(fs::is_empty(m_tmp)) << "a file was left behind";
    }
}

}  // namespace

// The database layer against a real private MariaDB server: statements,
// record sets, literals and identifiers with hostile text, errors with the
// server's number and text, lost sessions, and the password's forms.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/mariadb_server.h"
#include "db/db_connection.h"
#include "db/db_error.h"
#include "db/mysql_connection.h"
#include "db/mysql_settings.h"
#include "db/tool_params.h"
#include "pwd/local_protection.h"
#include "pwd/utf16.h"

namespace {

// A login whose password holds everything that quoting could get wrong.
const std::string kPassword = "p'a\"s\\s w#o;r=d`\xC3\xA4";

// Every test shares one server held in s_server; the first SetUp creates it, the database layer_db
// and the login tester with kPassword. The grant on layer_db_gone, a database that is never
// created, lets a test connect to a missing database.
class DbLayer : public ::testing::Test {
protected:
    // One server for the whole program, started by the first test that
    // runs (so a failure to start shows as that test's failure).
    void SetUp() override {
        ZR_REQUIRE_MARIADB();
        if (!s_server) {
            s_server = std::make_unique<zrtest::MariaDbServer>();
            ASSERT_TRUE(s_server->Started());
            s_server->Admin("CREATE DATABASE layer_db");
            auto storage = ZRDB_CreateDbConnStorageSingle(*s_server->AdminParams());
            auto admin = storage->GetConnection();
            // The password goes in as a literal the layer makes, so the login works only if
            // MakeStringLiteral quotes every character of kPassword.
            admin->ExecuteStatement("CREATE USER tester@localhost IDENTIFIED BY " + admin->MakeStringLiteral(kPassword, true));
            admin->ExecuteStatement("GRANT ALL ON layer_db.* TO tester@localhost");
            admin->ExecuteStatement("GRANT ALL ON layer_db_gone.* TO tester@localhost");
        }
        // s_server stays set even when the start failed, so each later test fails here instead of
        // starting another server.
        ASSERT_TRUE(s_server->Started());
    }
    // Stops the server once, after the suite's last test.
    static void TearDownTestSuite() { s_server.reset(); }

    // The tester's settings, the password in the form the suite stores it.
    static ZRPAR::ParamsPtr TesterParams(const std::string& database = "layer_db") {
        auto p = ZRPAR::Params::Create();
        p->Replace("ZRDBCON_DBTYPE", std::string("MYSQL"));
        p->Replace("ZRDBCON_SOCKET", s_server->Socket());
        p->Replace("ZRDBCON_LOGIN", std::string("tester"));
        // The password is stored as the suite keeps it: UTF-8 converted to UTF-16 little-endian
        // bytes, then protected; a later test covers the plain form.
        p->Replace("ZRDBCON_PASSWORD", ZRCMPWD::ProtectDataLocally(ZRCMPWD::ToUtf16LeBytes(ZRCMPWD::Utf8ToUtf16(kPassword))));
        p->Replace("ZRDBCON_DB", database);
        return p;
    }

    // Returns the ZRSTD::Error the action throws. If nothing is thrown, it records a failure and
    // returns a placeholder with code 0 so the caller's checks still run; other exception types
    // pass through.
    static ZRSTD::Error ErrorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const ZRSTD::Error& e) {
            return e;
        }
        ADD_FAILURE() << "no error was raised";
        return ZRSTD::Error("none", 0);
    }

    static std::unique_ptr<zrtest::MariaDbServer> s_server;
};
std::unique_ptr<zrtest::MariaDbServer> DbLayer::s_server;

TEST_F(DbLayer, StatementsAndRecordSetsCarryTextBytesAndNulls) {
    auto storage = ZRDB_CreateDbConnStorageSingle(*TesterParams());
    auto db = storage->GetConnection();
    ZRDB::AutoUnlock lock(*db);
    db->ExecuteStatement("CREATE TABLE rows_t (id INT PRIMARY KEY, txt VARCHAR(100) CHARACTER SET utf8mb4, bin BLOB)");
    std::string allBytes;
    // Every byte value from 0 to 255, stored through a literal made without the unicode flag.
    for (int c = 0; c < 256; ++c) allBytes += static_cast<char>(c);
    db->ExecuteStatement("INSERT INTO rows_t VALUES (1, 'Grüße 你好 \xF0\x9F\x94\x92', NULL), (2, NULL, " +
                         db->MakeStringLiteral(allBytes, false) + "), (3, '', '')");

    auto rs = db->ExecuteQuery("SELECT id, txt, bin FROM rows_t ORDER BY id");
    EXPECT_EQ(rs->GetRowCount(), 3);
    EXPECT_EQ(rs->GetFieldCount(), 3u);
    std::vector<std::vector<std::optional<std::string>>> rows;
    // A SQL NULL arrives as std::nullopt, which stays distinct from the empty string of row 3.
    for (; !rs->IsEOF(); rs->MoveNext()) rows.push_back({rs->GetField(0), rs->GetField(1), rs->GetField(2)});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][1], "Grüße 你好 \xF0\x9F\x94\x92");
    EXPECT_EQ(rows[0][2], std::nullopt);
    EXPECT_EQ(rows[1][1], std::nullopt);
    EXPECT_EQ(rows[1][2], allBytes);
    EXPECT_EQ(rows[2][1], "");
    EXPECT_THROW(rs->GetField(0), ZRSTD::Error);  // past the last row

    // A procedure returns several results; both calls leave the session usable.
    db->ExecuteStatement("CREATE PROCEDURE two_results() BEGIN SELECT 1; SELECT 2; END");
    // Run as a statement, both results of the call are discarded.
    db->ExecuteStatement("CALL two_results()");
    // The query returns the call's first result set; the next query works only if the layer
    // drained the second.
    auto first = db->ExecuteQuery("CALL two_results()");
    EXPECT_EQ(first->GetField(0), "1");
    EXPECT_EQ(db->ExecuteQuery("SELECT COUNT(*) FROM rows_t")->GetField(0), "3");
    // A statement without rows gives an empty record set.
    auto none = db->ExecuteQuery("DO 1");
    EXPECT_TRUE(none->IsEOF());
    EXPECT_EQ(none->GetRowCount(), 0);
}

TEST_F(DbLayer, LiteralsAndIdentifiersSurviveHostileText) {
    // The (pointer, 10) constructor keeps the embedded NUL, where a plain char pointer would stop;
    // empty text, lone quotes and a trailing backslash test the ends of the literal.
    const std::vector<std::string> hostile = {
        "", "'", "''", "\\", "\\'", "'\\", "trailing\\", std::string("nul\0inside", 10), "\x1A", "\n\r\t\b",
        "'; DROP TABLE t; --", "\" OR \"1\"=\"1", "`back`ticks`", "%_ wildcards", "Grüße 你好 \xF0\x9F\x94\x92",
    };
    auto storage = ZRDB_CreateDbConnStorageSingle(*TesterParams());
    auto db = storage->GetConnection();
    // The same literal must read back exactly with and without backslash escapes.
    for (const char* mode : {"DEFAULT", "'NO_BACKSLASH_ESCAPES'"}) {
        // The two modes read backslashes in a literal differently, so each literal, with and
        // without the unicode flag, must read back the same under both.
        db->ExecuteStatement(std::string("SET SESSION sql_mode = ") + mode);
        for (const auto& text : hostile) {
            for (bool unicode : {false, true}) {
                auto rs = db->ExecuteQuery("SELECT " + db->MakeStringLiteral(text, unicode));
                EXPECT_EQ(rs->GetField(0), text) << mode << " " << text;
            }
        }
    }
    // Later statements on this session run under the server's default mode again.
    db->ExecuteStatement("SET SESSION sql_mode = DEFAULT");

    // Identifiers: a database named with hostile text is made and found.
    auto admin = ZRDB_CreateDbConnStorageSingle(*s_server->AdminParams());
    auto root = admin->GetConnection();
    for (const std::string name : {"we`ird'; DROP DATABASE layer_db; --", "``", "name with \"quotes\" and \\"}) {
        // The names contain backticks, quotes, backslashes and an embedded DROP; MakeIdentifier
        // must quote them so that exactly that name is created, which the lookup by literal then
        // finds.
        root->ExecuteStatement("CREATE DATABASE " + root->MakeIdentifier(name));
        auto rs = root->ExecuteQuery("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                                     root->MakeStringLiteral(name, true));
        EXPECT_EQ(rs->GetField(0), "1") << name;
        root->ExecuteStatement("DROP DATABASE " + root->MakeIdentifier(name));
    }
    // layer_db still exists, so the DROP inside the first name never ran.
    EXPECT_EQ(root->ExecuteQuery("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'layer_db'")
                  ->GetField(0),
              "1");
    // An empty name cannot become an identifier and is refused.
    EXPECT_THROW(root->MakeIdentifier(""), ZRSTD::Error);
}

TEST_F(DbLayer, ErrorsCarryTheServersNumberAndText) {
    auto storage = ZRDB_CreateDbConnStorageSingle(*TesterParams());
    auto db = storage->GetConnection();
    // IF NOT EXISTS and INSERT IGNORE keep this setup valid whatever state the table has on the
    // shared server; row 1 must exist for the duplicate-key case.
    db->ExecuteStatement("CREATE TABLE IF NOT EXISTS errors_t (id INT PRIMARY KEY)");
    db->ExecuteStatement("INSERT IGNORE INTO errors_t VALUES (1)");
    struct Case {
        const char* sql;
        unsigned native;
        const char* text;
    } cases[] = {
        {"SELEC 1", 1064, "SQL syntax"},
        {"INSERT INTO errors_t VALUES (1)", 1062, "Duplicate entry"},
        {"SELECT * FROM no_such_table", 1146, "doesn't exist"},
        {"DROP DATABASE mysql", 1044, "Access denied"},
    };
    // Each case pairs a failing statement with the server's error number and a fragment of its
    // message; the error must carry both, and what() must include the number.
    for (const auto& c : cases) {
        auto e = ErrorOf([&] { db->ExecuteStatement(c.sql); });
        EXPECT_EQ(e.Module(), "ZRDB") << c.sql;
        EXPECT_EQ(e.Code(), ZRDB::kErrorDatabase) << c.sql;
        EXPECT_EQ(ZRDB::NativeCode(e), c.native) << c.sql;
        EXPECT_NE(ZRDB::ServerText(e).find(c.text), std::string::npos) << ZRDB::ServerText(e);
        EXPECT_NE(std::string(e.what()).find(std::to_string(c.native)), std::string::npos) << e.what();
    }
    // The session is still usable after errors.
    EXPECT_EQ(db->ExecuteQuery("SELECT 42")->GetField(0), "42");

    // Connecting: a wrong password and a missing server.
    auto wrong = TesterParams();
    // A plain string is accepted as a password, so the login reaches the server and is refused
    // there.
    wrong->Replace("ZRDBCON_PASSWORD", std::string("not the password"));
    auto refused = ErrorOf([&] { ZRDB_CreateDbConnStorageSingle(*wrong)->GetConnection(); });
    EXPECT_EQ(refused.Code(), ZRDB::kErrorConnection);
    EXPECT_EQ(ZRDB::NativeCode(refused), 1045u);
    // The refused password must not be echoed in the error text.
    EXPECT_EQ(std::string(refused.what()).find("not the password"), std::string::npos);
    auto nowhere = TesterParams();
    // A socket path that does not exist fails before any login.
    nowhere->Replace("ZRDBCON_SOCKET", s_server->Socket() + ".missing");
    auto missing = ErrorOf([&] { ZRDB_CreateDbConnStorageSingle(*nowhere)->GetConnection(); });
    EXPECT_EQ(missing.Code(), ZRDB::kErrorConnection);
    EXPECT_EQ(ZRDB::NativeCode(missing), 2002u);

    // Settings the layer cannot use are its own failure (ZRSTD 1192).
    auto badPort = TesterParams();
    // Adding a port gives settings the layer rejects, and the failure is reported in module ZRSTD,
    // not ZRDB.
    badPort->Replace("ZRDBCON_PORT", std::string("3306"));
    auto e = ErrorOf([&] { ZRDB_CreateDbConnStorageSingle(*badPort)->GetConnection(); });
    EXPECT_EQ(e.Module(), "ZRSTD");
    EXPECT_EQ(e.Code(), ZRSTD::kErrorDbFailure);
}

TEST_F(DbLayer, StorageOpensANewSessionAfterTheOldOneWasLost) {
    auto storage = ZRDB_CreateDbConnStorageSingle(*TesterParams());
    auto db = storage->GetConnection();
    // The server-side id of this session, so the administrator can kill exactly this session.
    const std::string id = *db->ExecuteQuery("SELECT CONNECTION_ID()")->GetField(0);
    s_server->Admin("KILL CONNECTION " + id);
    auto e = ErrorOf([&] { db->ExecuteQuery("SELECT 1"); });
    EXPECT_EQ(e.Code(), ZRDB::kErrorConnection) << e.what();
    // The lost session reports itself broken, and the storage's next GetConnection returns a
    // different session that works.
    EXPECT_TRUE(db->IsBroken());
    auto again = storage->GetConnection();
    EXPECT_NE(again, db);
    EXPECT_EQ(again->ExecuteQuery("SELECT 1")->GetField(0), "1");
}

TEST_F(DbLayer, MissingDatabaseLeavesASessionWithoutCurrentDatabase) {
    // A restore must reach the server although an earlier one dropped the database.
    auto storage = ZRDB_CreateDbConnStorageSingle(*TesterParams("layer_db_gone"));
    auto db = storage->GetConnection();
    // The login has a grant on this database, but the database was never created; the connection
    // still succeeds, with DATABASE() NULL.
    EXPECT_EQ(db->ExecuteQuery("SELECT DATABASE()")->GetField(0), std::nullopt);
}

TEST_F(DbLayer, ServerVersionIsPackedFromTheServersOwn) {
    auto storage = ZRDB_CreateDbConnStorageSingle(*TesterParams());
    const std::string text = *storage->GetConnection()->ExecuteQuery("SELECT VERSION()")->GetField(0);
    unsigned major = 0, minor = 0, patch = 0;
    // All three numbers must parse; anything after the patch number is ignored by the pattern.
    ASSERT_EQ(std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &patch), 3) << text;
    // Major goes to bit 48 and up, minor to bit 32 and patch to bit 16, so the low 16 bits stay
    // zero; 10.11.19 packs to 0x000A000B00130000.
    const std::uint64_t expected = std::uint64_t{major} << 48 | std::uint64_t{minor} << 32 | std::uint64_t{patch} << 16;
    EXPECT_EQ(storage->GetServerVersion()->GetVersion(), expected);
    // The integer form gives each part two decimal digits: 101119 is read as 10, 11 and 19, which
    // yields the packed value above.
    EXPECT_EQ(ZRDB::PackMySqlVersion(101119), 0x000A000B00130000ull);
}

TEST_F(DbLayer, PlainPasswordIsProtectedBeforeItLeavesTheProcess) {
    auto plain = TesterParams();
    plain->Replace("ZRDBCON_PASSWORD", kPassword);
    // Plain text still connects (older settings keep it so).
    EXPECT_EQ(ZRDB_CreateDbConnStorageSingle(*plain)->GetConnection()->ExecuteQuery("SELECT 1")->GetField(0), "1");

    // The encoded text is what a tool receives as its command-line argument.
    const std::string argument = ZRDB::EncodeToolParams(*plain);
    auto decoded = ZRDB::DecodeToolParams(argument);
    // After the round trip the password is binary rather than text, and the fragment "s w#o" of
    // kPassword must not appear in its bytes.
    EXPECT_EQ(decoded->Get("ZRDBCON_PASSWORD").GetKind(), ZRPAR::Kind::Binary);
    const auto& bytes = decoded->GetBinary("ZRDBCON_PASSWORD");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("s w#o"), std::string::npos);
    ZRDB::MySqlSettings settings;
    // ReadMySqlSettings turns the protected bytes back into the original password.
    ZRDB::ReadMySqlSettings(*decoded, settings);
    EXPECT_EQ(settings.password, kPassword);
    EXPECT_EQ(settings.login, "tester");

    // Empty text, text outside base64, and two strings made only of base64 characters must all be
    // refused.
    for (const char* bad : {"", "not base64!", "QUJD", "QUJDRA=="})
        EXPECT_THROW(ZRDB::DecodeToolParams(bad), ZRSTD::Error) << bad;
}

TEST_F(DbLayer, EachEngineHasItsDriver) {
    auto unknown = ZRPAR::Params::Create();
    unknown->Replace("ZRDBCON_DBTYPE", std::string("NOSUCHENGINE"));
    // Creating the storage already fails for an engine without a driver, and the error names the
    // engine.
    auto e = ErrorOf([&] { ZRDB_CreateDbConnStorageSingle(*unknown); });
    EXPECT_EQ(e.Code(), ZRSTD::kErrorDbFailure);
    EXPECT_NE(std::string(e.what()).find("NOSUCHENGINE"), std::string::npos);
    auto legacy = ZRPAR::Params::Create();
    legacy->Replace("ZRSRV_CONNECTION_STRING", std::string("Data Source=x"));
    // Settings that hold only ZRSRV_CONNECTION_STRING are taken as engine MSSQLSRV.
    EXPECT_EQ(ZRDB::EngineOf(*legacy), "MSSQLSRV");

    // A registered driver is what the storage opens for its engine.
    int opened = 0;
    // The counting driver hands over to the MySQL connection, so the storage works against the
    // test server while each open is counted.
    ZRDB::RegisterDbDriver("TESTENGINE", [&](const ZRPAR::Params& p) {
        ++opened;
        return ZRDB::OpenMySqlConnection(p);
    });
    auto params = TesterParams();
    params->Replace("ZRDBCON_DBTYPE", std::string("TESTENGINE"));
    auto storage = ZRDB_CreateDbConnStorageSingle(*params);
    EXPECT_EQ(opened, 0);  // nothing connects before first use
    storage->GetConnection();
    storage->GetLiterals();
    // GetLiterals reuses the session GetConnection opened, so the driver ran once.
    EXPECT_EQ(opened, 1);
}

}  // namespace

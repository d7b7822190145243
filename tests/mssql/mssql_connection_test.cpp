// The SQL Server connection through unixODBC and FreeTDS against the
// scripted TDS server: logins, statements, record sets, literals, the
// server's version and the checks the backup and restore steps ask.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/db_error.h"
#include "database/mssql_checks.h"
#include "mssql/mssql_fixture.h"
#include "pwd/local_protection.h"
#include "pwd/utf16.h"
#include "std/trace.h"

namespace {

using zrtest::ErrorOf;
using zrtest::TdsColumn;
using zrtest::TdsReply;
using zrtest::TdsType;

class SqlServerConnection : public zrtest::SqlServerTest {};

// The reply to the SELECT starts with a row count before its rows and carries a second result set
// after them; only the first set's rows and fields are expected in the record set, so the count
// and the trailing set are passed over.
TEST_F(SqlServerConnection, StatementsAndRecordSetsTravelThroughTheDriver) {
    std::string allBytes;
    // Every byte value from 0 to 255 goes into the varbinary column, so the round trip shows that
    // no byte is altered or dropped, including zero.
    for (int c = 0; c < 256; ++c) allBytes += static_cast<char>(c);
    std::string longText;
    for (int i = 0; i < 2000; ++i) longText += "ä你";  // 4000 characters, the most an nvarchar(4000) holds
    const std::vector<TdsColumn> columns = {{"txt"}, {"n", TdsType::Int}, {"big", TdsType::BigInt}, {"bin", TdsType::VarBinary}};
    // A pattern registered without a third argument answers every matching statement; the anchored
    // pattern only matches statements that begin with "SELECT txt".
    server.On("^SELECT txt", TdsReply()
                                 .Count(2)
                                 .Rows(columns, {{"Grüße 你好 \xF0\x9F\x94\x92", "42", "-9000000000", allBytes},
                                                 {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                                 {"", "0", "0", ""},
                                                 {longText, "-1", "1", "x"}})
                                 .Rows({{"second"}}, {{"not read"}}));
    // The two BACKUP patterns escape the brackets so that "[ok]" and "[bad]" are read as literal
    // text rather than character classes. The reply for [ok] mixes informational messages with a
    // zero count, and that statement must succeed.
    server.On("^BACKUP DATABASE \\[ok\\]", TdsReply().Info(3211, "10 percent processed.").Count(0).Info(3014, "BACKUP DATABASE successfully processed."));
    server.On("^BACKUP DATABASE \\[bad\\]", TdsReply()
                                               .Info(3211, "10 percent processed.")
                                               .Error(3201, "Cannot open backup device '/nowhere/orvsqldb.bkp'.")
                                               .Error(3013, "BACKUP DATABASE is terminating abnormally."));

    // The password holds a single quote, a double quote, a semicolon, a space, an equals sign, a
    // brace and non-ASCII bytes, which are the characters a connection string gives meaning to.
    // The logins test below checks that such a value still arrives unchanged.
    auto storage = Storage("p'a\"s;s w=o{rd \xC3\xA4");
    auto db = storage->GetConnection();
    ZRDB::AutoUnlock lock(*db);

    auto rs = db->ExecuteQuery("SELECT txt, n, big, bin FROM t");
    // Four rows are registered: a full one, an all-NULL one, an empty-and-zero one, and the long
    // one.
    EXPECT_EQ(rs->GetRowCount(), 4);
    EXPECT_EQ(rs->GetFieldCount(), 4u);
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (; !rs->IsEOF(); rs->MoveNext()) rows.push_back({rs->GetField(0), rs->GetField(1), rs->GetField(2), rs->GetField(3)});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"Grüße 你好 \xF0\x9F\x94\x92", "42", "-9000000000", allBytes}));
    // A SQL NULL in every column, the varbinary column included, must come back as an empty
    // optional rather than an empty string. The next row checks that an empty string stays
    // distinct from NULL.
    EXPECT_EQ(rows[1], (std::vector<std::optional<std::string>>(4, std::nullopt)));
    EXPECT_EQ(rows[2], (std::vector<std::optional<std::string>>{"", "0", "0", ""}));
    EXPECT_EQ(rows[3][0], longText);
    EXPECT_THROW(rs->GetField(0), ZRSTD::Error);  // past the last row

    // Messages and counts are passed over; an error that follows messages fails the statement.
    db->ExecuteStatement("BACKUP DATABASE [ok] TO DISK=N'/b/orvsqldb.bkp'");
    // ErrorOf runs the lambda and returns the ZRSTD::Error it throws; if nothing is thrown it
    // records a test failure.
    auto e = ErrorOf([&] { db->ExecuteStatement("BACKUP DATABASE [bad] TO DISK=N'/nowhere/orvsqldb.bkp'"); });
    EXPECT_EQ(e.Module(), "ZRDB");
    EXPECT_EQ(e.Code(), ZRDB::kErrorDatabase);
    // The native code is taken from the first error, 3201, and not from the closing 3013 that
    // follows it.
    EXPECT_EQ(ZRDB::NativeCode(e), 3201u);
    EXPECT_NE(ZRDB::ServerText(e).find("Cannot open backup device"), std::string::npos);
    // Only error text is kept: the "10 percent" info message that came before the errors does not
    // appear in the server text.
    EXPECT_EQ(ZRDB::ServerText(e).find("10 percent"), std::string::npos);
    // A server error on its own does not mark the connection broken, so the same connection is
    // used again just below.
    EXPECT_FALSE(db->IsBroken());
    // A statement without rows gives an empty record set, and the session goes on.
    auto none = db->ExecuteQuery("use master");
    EXPECT_TRUE(none->IsEOF());
    EXPECT_EQ(none->GetFieldCount(), 0u);

    const auto statements = server.Statements();
    // The first recorded statement is the test's own SELECT, so the connection sent no statement
    // of its own before it.
    EXPECT_EQ(statements.front(), "SELECT txt, n, big, bin FROM t");
    EXPECT_EQ(statements.back(), "use master");
    // All the work above used a single login, even though several statements were run and one of
    // them failed.
    ASSERT_EQ(server.Logins().size(), 1u);
    const zrtest::TdsLogin login = server.Logins()[0];
    EXPECT_EQ(login.user, "zrsrv");
    EXPECT_EQ(login.database, "OrvDB");
    EXPECT_EQ(login.app, "zr_mssql_tests");
    EXPECT_EQ(login.tdsVersion, 0x74000004u);
    EXPECT_FALSE(login.integratedSecurity);
    EXPECT_EQ(login.encryption, 1);  // the whole session is encrypted unless switched off
    EXPECT_TRUE(login.tls);
}

TEST_F(SqlServerConnection, PasswordsReachTheServerExactlyOrAreRefused) {
    // A value the driver's two readers would read differently is refused
    // before anything is sent; every other one arrives as it was.
    for (const std::string password : {"p'a\"s;s w=o{rd \xC3\xA4", "}x{y=z \xE4\xBD\xA0", "{starts", " blank ", ""}) {
        auto storage = Storage(password);
        // Each pass creates a new storage, so GetConnection sends a fresh login whose password the
        // server records last.
        storage->GetConnection();
        EXPECT_EQ(server.Logins().back().password, password);
    }
    const size_t logins = server.Logins().size();
    // The password "a;b}c" contains both ';' and '}' and is expected to be refused with
    // kErrorDbFailure.
    auto e = ErrorOf([&] { Storage("a;b}c")->GetConnection(); });
    EXPECT_EQ(e.Code(), ZRSTD::kErrorDbFailure);
    // The refusal's message must not echo the password it refused.
    EXPECT_EQ(std::string(e.what()).find("a;b}c"), std::string::npos);
    // The login count is unchanged, so the refused password never reached the server.
    EXPECT_EQ(server.Logins().size(), logins);

    // The protected form the suite keeps in its settings works the same way,
    // and the password appears in no trace, also when a statement fails.
    const std::string trace = m_root / "trace.log";
    {
        ZRSTD::TraceInfo info;
        info.level = 5;
        info.file = trace;
        ZRSTD::StartTrace(info, "zr_mssql_tests");
        // The plain password is left empty here, so the login can only succeed through the
        // protected value set on the next line.
        auto params = server.ConnectionParams("zrsrv", "", "OrvDB");
        // The protected form is built from the password's UTF-16LE bytes, yet the server receives
        // it as UTF-8 text, as the check after the block shows.
        params->Replace("ZRDBCON_PASSWORD", ZRCMPWD::ProtectDataLocally(ZRCMPWD::ToUtf16LeBytes(u"Tr4ce-s\u00e9cret;1")));
        server.On("^FAIL$", TdsReply().Error(50000, "failed"));
        auto storage = ZRDB_CreateDbConnStorageSingle(*params);
        auto db = storage->GetConnection();
        EXPECT_THROW(db->ExecuteStatement("FAIL"), ZRSTD::Error);
        // Tracing is stopped inside the block, before the trace file is opened and read below.
        ZRSTD::StopTrace();
    }
    // The literal is split after "\xA9" because a hex escape takes in every hex digit that follows
    // it. Written as one piece, the 'c' of "cret" would become part of the escape.
    EXPECT_EQ(server.Logins().back().password, "Tr4ce-s\xC3\xA9" "cret;1");
    std::ifstream in(trace);
    const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The trace did record the connection being opened, so finding no "Tr4ce" in it is a real
    // check and not the result of an empty file.
    EXPECT_NE(traced.find("OpenSqlServerConnection"), std::string::npos);
    EXPECT_EQ(traced.find("Tr4ce"), std::string::npos);
}

TEST_F(SqlServerConnection, LiteralsAndIdentifiersArriveExactly) {
    auto storage = Storage();
    auto db = storage->GetConnection();
    struct Literal {
        std::string text;
        bool unicode;
        std::string expected;
    };
    // Each single quote is doubled, and backslashes and statement syntax are left as they are. The
    // N prefix is added when unicode is asked for, and also for non-ASCII text when it is not, as
    // the last case shows.
    const std::vector<Literal> literals = {
        {"", false, "''"},
        {"/b/orvsqldb.bkp", false, "'/b/orvsqldb.bkp'"},
        {"O'Brien", true, "N'O''Brien'"},
        {"'; DROP TABLE t; --", false, "'''; DROP TABLE t; --'"},
        {"C:\\Backups\\", true, "N'C:\\Backups\\'"},
        {"Grüße 你好", false, "N'Grüße 你好'"},  // text beyond ASCII keeps its characters
    };
    std::string select = "SELECT ";
    for (const auto& l : literals) {
        EXPECT_EQ(db->MakeStringLiteral(l.text, l.unicode), l.expected) << l.text;
        select += l.expected + ", ";
    }
    EXPECT_EQ(db->MakeIdentifier("Orvanta DB"), "[Orvanta DB]");
    // Each ']' is doubled and the whole is wrapped in brackets. For "a]b]]" that gives a, ]], b,
    // ]]]] and then the closing bracket: "[a]]b]]]]]". A '[' or a quote inside is left alone.
    EXPECT_EQ(db->MakeIdentifier("a]b]]"), "[a]]b]]]]]");
    EXPECT_EQ(db->MakeIdentifier("x'[y"), "[x'[y]");
    select += db->MakeIdentifier("a]b");
    // The statement gathers every expected literal and one identifier, so the comparison on the
    // next line shows the driver sent every byte unchanged.
    db->ExecuteStatement(select);
    EXPECT_EQ(server.Statements().back(), select);  // the driver passed every byte on

    // The (pointer, 6) constructor keeps the embedded NUL, which a plain literal would cut off at
    // "nul".
    for (const auto& bad : {std::string("nul\0in", 6), std::string("\xC3(")})
        EXPECT_EQ(ErrorOf([&] { db->MakeStringLiteral(bad, true); }).Code(), ZRSTD::kErrorDbFailure);
    EXPECT_EQ(ErrorOf([&] { db->MakeIdentifier(""); }).Code(), ZRSTD::kErrorDbFailure);
}

TEST_F(SqlServerConnection, VersionAndTraitsComeFromServerProperties) {
    const std::vector<TdsColumn> columns = {{"version"}, {"edition", TdsType::Int}};
    struct Case {
        const char* version;
        const char* edition;
        std::uint64_t packed;
        std::uint32_t flags;
    };
    // The packed version holds each part in 16 bits: 15.0.2000.5 becomes 0x000F, 0x0000, 0x07D0
    // and 0x0005. Editions 5 and 8 are expected to set kServerCloud; edition 3 sets no flag.
    const Case cases[] = {
        {"15.0.2000.5", "3", 0x000F000007D00005ull, 0},
        {"16.0.1000.6", "5", 0x0010000003E80006ull, ZRDB::kServerCloud},
        {"12.0.6024.0", "8", 0x000C000017880000ull, ZRDB::kServerCloud},
    };
    // Each reply is registered with a count of 1 and is used once, in order, so the first
    // connection gets the first case, the second the second, and so on.
    for (const Case& c : cases) server.On("SERVERPROPERTY\\('ProductVersion'\\)", TdsReply().Rows(columns, {{c.version, c.edition}}), 1);
    for (const Case& c : cases) {
        auto storage = Storage();
    auto db = storage->GetConnection();
        EXPECT_EQ(db->GetVersion(), c.packed) << c.version;
        EXPECT_EQ(db->GetServerFlags(), c.flags) << c.version;
        // This second call must be answered from what the connection already holds; the count
        // below allows exactly one SERVERPROPERTY query per connection.
        db->GetVersion();
    }
    auto statements = server.Statements();
    EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                            [](const std::string& s) { return s.find("SERVERPROPERTY") != std::string::npos; }),
              3);  // asked once a connection

    // Without a count, this reply answers every later query. A version that cannot be parsed makes
    // GetVersion fail with kErrorDbFailure.
    server.On("SERVERPROPERTY", TdsReply().Rows(columns, {{"not a version", "3"}}));
    EXPECT_EQ(ErrorOf([&] { Storage()->GetConnection()->GetVersion(); }).Code(), ZRSTD::kErrorDbFailure);
}

TEST_F(SqlServerConnection, ChecksOfTheBackupAndRestoreSteps) {
    auto storage = Storage();
    auto db = storage->GetConnection();
    const TdsColumn text{"v"}, count{"n", TdsType::Int};

    // The first @@VERSION reply, which ends "on Linux", is used once. The Windows reply answers
    // the call after it, so the same connection gives true and then false.
    server.On("@@VERSION", TdsReply().Rows({text}, {{"Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)\n\tCopyright\n\tDeveloper Edition on Linux (Ubuntu 22.04.2 LTS) <X64>"}}), 1);
    server.On("@@VERSION", TdsReply().Rows({text}, {{"Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)\n\tStandard Edition on Windows Server 2019 Standard 10.0 <X64>"}}));
    EXPECT_TRUE(ZRBK::IsLinuxSQL(*db));
    EXPECT_FALSE(ZRBK::IsLinuxSQL(*db));

    server.On("dm_hadr_database_replica_states", TdsReply().Rows({count}, {{"1"}}));
    server.On("sys\\.database_mirroring", TdsReply().Rows({count}, {{"0"}}));
    // The database argument goes into the query as an expression, without quotes, as the
    // DB_ID(db_name()) check two lines down shows.
    EXPECT_TRUE(ZRBK::IsAlwaysOnEnabled(*db, "db_name()"));
    EXPECT_FALSE(ZRBK::IsMirroringEnabled(*db, "db_name()"));
    EXPECT_NE(server.Statements().back().find("DB_ID(db_name())"), std::string::npos);

    // Other sessions are listed; a session id that is no number is refused.
    server.On("sysprocesses", TdsReply().Rows({{"spid", TdsType::Int}}, {{"53"}, {"60"}}), 1);
    server.On("sysprocesses", TdsReply().Rows({{"spid", TdsType::Int}}, {}), 1);
    server.On("sysprocesses", TdsReply().Rows({text}, {{"53; SHUTDOWN"}}), 1);
    // Clearing the records makes statements[0] the first session check rather than an earlier
    // statement.
    server.ClearRecords();
    EXPECT_TRUE(ZRBK::Check3dPartyConnections(*db, "Orv]DB'x"));
    EXPECT_FALSE(ZRBK::Check3dPartyConnections(*db, "Orv]DB'x"));
    EXPECT_EQ(ErrorOf([&] { ZRBK::Check3dPartyConnections(*db, "Orv]DB'x"); }).Code(), ZRSTD::kErrorDbFailure);
    auto statements = server.Statements();
    // The name is sent as an N literal with its quote doubled. The ']' stays single because this
    // is a string literal, not an identifier.
    EXPECT_NE(statements[0].find("DB_ID(N'Orv]DB''x')"), std::string::npos);

    // The first state reply is ONLINE and passes; the later RESTORING reply makes the check throw,
    // and the error message names the state.
    server.On("DATABASEPROPERTYEX", TdsReply().Rows({text, text}, {{"OrvDB", "ONLINE"}}), 1);
    server.On("DATABASEPROPERTYEX", TdsReply().Rows({text, text}, {{"OrvDB", "RESTORING"}}));
    ZRBK::ServerLabels_CheckIDs(*db);
    auto e = ErrorOf([&] { ZRBK::ServerLabels_CheckIDs(*db); });
    EXPECT_NE(std::string(e.what()).find("RESTORING"), std::string::npos);
}

TEST_F(SqlServerConnection, AConnectionStringOfTheSettingsIsUsed) {
    auto params = ZRPAR::Params::Create();
    // In the stored string, quoted values double their inner quotes: "p""w;d" becomes p"w;d, with
    // its semicolon kept. The quoted catalog keeps its space, and Data Source gives the host and
    // port as "host,port".
    params->Replace("ZRSRV_CONNECTION_STRING",
                    "Provider=SQLOLEDB.1;Initial Catalog=\"Orv DB\";Persist Security Info=False;User ID=sa;"
                    "Password=\"p\"\"w;d\";Data Source=127.0.0.1," + std::to_string(server.Port()) + ";Application Name=x;");
    // A stored string names no CA file: the server flag (or environment variable) does.
    zrtest::ScopedEnv ca("ZRDBADO_CaFile", zrtest::LoopbackCertificate().certificate.c_str());
    // The storage is a temporary, so the connection is opened only for its login and then released
    // with it.
    ZRDB_CreateDbConnStorageSingle(*params)->GetConnection();
    ASSERT_EQ(server.Logins().size(), 1u);
    EXPECT_TRUE(server.Logins()[0].tls);
    EXPECT_EQ(server.Logins()[0].user, "sa");
    EXPECT_EQ(server.Logins()[0].password, "p\"w;d");
    EXPECT_EQ(server.Logins()[0].database, "Orv DB");
}

}  // namespace

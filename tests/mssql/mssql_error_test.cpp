// How failures of SQL Server become the suite's "ZRDB" errors: real TDS
// error tokens and a dropped connection through the driver, and the ways
// opening a connection fails.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <sys/socket.h>

#include "db/db_error.h"
#include "mssql/mssql_fixture.h"
#include "prss/storage.h"

namespace {

using zrtest::ErrorOf;
using zrtest::TdsReply;

class SqlServerErrors : public zrtest::SqlServerTest {};

// A loopback port that nothing listens on.
int ClosedPort() {
    // The port is read while gone still exists; gone is destroyed on return, so the number refers
    // to a server that is gone.
    zrtest::TdsServer gone;
    return gone.Port();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search restarts one character past each match, so overlapping matches are counted too:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(SqlServerErrors, ServerErrorsAreClassified) {
    struct Case {
        const char* name;
        TdsReply reply;
        int code;
        unsigned native;
        bool broken;
        bool reported;  // "Database error occurred" in the event log
    };
    const Case cases[] = {
        {"deadlock", TdsReply().Error(1205, "Transaction (Process ID 52) was deadlocked on lock resources with another process.", 13),
         ZRDB::kErrorDeadlock, 1205, false, false},
        {"update conflict", TdsReply().Error(3960, "Snapshot isolation transaction aborted due to update conflict.", 16),
         ZRDB::kErrorDeadlock, 3960, false, false},
        {"memory grant", TdsReply().Error(8645, "A timeout occurred while waiting for memory resources.", 17),
         ZRDB::kErrorMemoryGrant, 8645, false, false},
        {"damaged page", TdsReply().Error(824, "SQL Server detected a logical consistency-based I/O error: incorrect checksum.", 24),
         ZRDB::kErrorCorrupt, 824, false, true},
        {"no access", TdsReply().Error(916, "The server principal \"zrsrv\" is not able to access the database \"OrvDB\".", 14),
         ZRDB::kErrorNoDbAccess, 916, false, false},
        {"pipe", TdsReply().Error(233, "No process is on the other end of the pipe.", 20), ZRDB::kErrorConnection, 233, true, true},
        {"device", TdsReply().Error(3271, "A nonrecoverable I/O error occurred on file \"/b/orvsqldb.bkp\".", 16),
         ZRDB::kErrorDeviceIo, 3271, false, true},
        {"plain", TdsReply().Error(208, "Invalid object name 'nothere'.", 16), ZRDB::kErrorDatabase, 208, false, true},
        {"warnings passed over", TdsReply().Info(50000, "only a note").Error(50001, "the real failure", 16),
         ZRDB::kErrorDatabase, 50001, false, true},
        {"dropped", TdsReply().Drop(), ZRDB::kErrorConnection, 0, true, true},
    };
    // The corrupt flag starts at 0, and only the damaged-page case (824) is expected to raise it
    // to 1, as checked after the loop.
    EXPECT_EQ(ZRPRSS::LoadServerFlag("ZRDBADO_DbCorrupt", std::uint32_t{0}), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array makes each statement unique. The ^ and $ anchors keep a
        // reply from answering any other statement.
        server.On(std::string("^EXEC case_") + std::to_string(&c - cases) + "$", c.reply);
        auto storage = Storage();
        auto db = storage->GetConnection();
        // The event count is taken just before the statement, so only a report caused by this case
        // is counted.
        const size_t reports = Count(Events(), "Database error occurred");
        auto e = ErrorOf([&] { db->ExecuteStatement("EXEC case_" + std::to_string(&c - cases)); });
        EXPECT_EQ(e.Module(), "ZRDB");
        EXPECT_EQ(e.Code(), c.code);
        if (c.native != 0) {
            EXPECT_EQ(ZRDB::NativeCode(e), c.native);
        }
        // In the "warnings passed over" case, the info text before the error must not leak into
        // the server text; the other cases contain no such text.
        EXPECT_EQ(ZRDB::ServerText(e).find("only a note"), std::string::npos);
        EXPECT_EQ(db->IsBroken(), c.broken);
        EXPECT_EQ(Count(Events(), "Database error occurred"), reports + (c.reported ? 1 : 0));
        // A broken connection is given up: the storage opens a new one.
        EXPECT_EQ(storage->GetConnection() != db, c.broken);
    }
    EXPECT_EQ(ZRPRSS::LoadServerFlag("ZRDBADO_DbCorrupt", std::uint32_t{0}), 1u);
    // Only the "pipe" and "dropped" cases break the connection, and each logs the
    // broken-connection event once, giving 2.
    EXPECT_EQ(Count(Events(), "ZRDB_DBMS_CONN_BROKEN"), 2u);
}

TEST_F(SqlServerErrors, OpeningFailuresAreClassified) {
    auto params = server.ConnectionParams("zrsrv", "secret", "OrvDB");

    // The port is given here as a number. Further down, the text "1433" is expected to fail as
    // kErrorDbFailure rather than as a failed connect.
    params->Replace("ZRDBCON_PORT", ClosedPort());
    auto e = ErrorOf([&] { ZRDB_CreateDbConnStorageSingle(*params)->GetConnection(); });
    EXPECT_EQ(e.Code(), ZRDB::kErrorCannotConnect);

    // The failover partner is tried when the server cannot be reached.
    params->Replace("ZRDBCON_FAILOVERPARTNER", "127.0.0.1," + std::to_string(server.Port()));
    ZRDB_CreateDbConnStorageSingle(*params)->GetConnection();
    // Exactly one login arrived, which was the one sent to the partner.
    EXPECT_EQ(server.Logins().size(), 1u);

    params = server.ConnectionParams("zrsrv", "wrong", "OrvDB");
    // The hook answers a login with an error reply to refuse it, or with nullopt to let it proceed
    // normally. Here only the password "wrong" is refused.
    server.OnLogin([](const zrtest::TdsLogin& login) -> std::optional<TdsReply> {
        if (login.password == "wrong") return TdsReply().Error(18456, "Login failed for user 'zrsrv'.", 14);
        return std::nullopt;
    });
    e = ErrorOf([&] { ZRDB_CreateDbConnStorageSingle(*params)->GetConnection(); });
    EXPECT_EQ(e.Code(), ZRDB::kErrorCannotConnect);
    EXPECT_EQ(ZRDB::NativeCode(e), 18456u);
    EXPECT_NE(ZRDB::ServerText(e).find("Login failed"), std::string::npos);

    // The driver refuses a server that cannot encrypt.
    {
        server.NoTls();
        const size_t logins = server.Logins().size();
        e = ErrorOf([&] { Storage()->GetConnection(); });
        EXPECT_EQ(e.Code(), ZRDB::kErrorCannotConnect);
        // When the server offers no TLS, no login arrives at all, so the credentials were never
        // sent unencrypted.
        EXPECT_EQ(server.Logins().size(), logins);
    }

    params = server.ConnectionParams("zrsrv", "secret", "OrvDB");
    params->Replace("ZRDBCON_PORT", std::string("1433"));
    EXPECT_EQ(ErrorOf([&] { ZRDB_CreateDbConnStorageSingle(*params)->GetConnection(); }).Code(), ZRSTD::kErrorDbFailure);
}

TEST_F(SqlServerErrors, TheSessionIsEncryptedAndTheServersCertificateChecked) {
    // Another authority's certificate.
    const zrtest::TestCertificate other = zrtest::MakeLoopbackCertificate();
    struct Case {
        const char* name;
        // An empty string differs from nothing: it clears the CA file so that only the system's
        // authorities are used, and those do not know the fixture's self-signed certificate.
        std::optional<std::string> caFile;  // ZRDBCON_CAFILE; nothing: the fixture's
        const char* trust;                  // ZRDBADO_TrustServerCertificate
        const char* encryption;             // ZRDBADO_UseEncryption
        bool connects, tls;
        int encryptionAsked;
    } cases[] = {
        {"by default: the whole session, the certificate checked", std::nullopt, nullptr, nullptr, true, true, 1},
        {"a certificate no given authority signed", other.certificate, nullptr, nullptr, false, false, 1},
        {"the system's authorities do not know a self-signed one", std::string(""), nullptr, nullptr, false, false, 1},
        {"trusted as it is", other.certificate, "1", nullptr, true, true, 1},
        {"encryption switched off: the login only", std::nullopt, nullptr, "0", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each optional ScopedEnv sets its variable only for this iteration and restores the old
        // value when the loop body ends, the continue path included.
        std::optional<zrtest::ScopedEnv> trust, encryption;
        if (c.trust) trust.emplace("ZRDBADO_TrustServerCertificate", c.trust);
        if (c.encryption) encryption.emplace("ZRDBADO_UseEncryption", c.encryption);
        auto params = server.ConnectionParams("zrsrv", "secret", "OrvDB");
        // Without a caFile, the fixture's own CA setting is used as the connection parameters give
        // it.
        if (c.caFile) params->Replace("ZRDBCON_CAFILE", *c.caFile);
        const size_t logins = server.Logins().size();
        auto storage = ZRDB_CreateDbConnStorageSingle(*params);
        if (!c.connects) {
            EXPECT_EQ(ErrorOf([&] { storage->GetConnection(); }).Code(), ZRDB::kErrorCannotConnect);
            EXPECT_EQ(server.Logins().size(), logins);  // no login was sent
            continue;
        }
        auto connection = storage->GetConnection();
        ZRDB::AutoUnlock lock(*connection);
        connection->ExecuteStatement("SELECT 1");
        // The login count must have grown, and only then are the last login's TLS and encryption
        // fields read.
        ASSERT_GT(server.Logins().size(), logins);
        EXPECT_EQ(server.Logins().back().tls, c.tls);
        EXPECT_EQ(server.Logins().back().encryption, c.encryptionAsked);
    }
}

TEST_F(SqlServerErrors, ADatabaseThatCannotBeOpenedLeavesTheSessionInTheDefaultOne) {
    // The login may not open its database: a restore that did not finish
    // leaves it restoring; a login without rights finds it online.
    server.OnLogin([](const zrtest::TdsLogin& login) -> std::optional<TdsReply> {
        // Every login that names a database is refused with 4060 followed by 18456. A login with
        // an empty database name is let through.
        if (login.database.empty()) return std::nullopt;
        return TdsReply()
            .Error(4060, "Cannot open database \"" + login.database + "\" requested by the login. The login failed.", 11)
            .Error(18456, "Login failed for user 'zrsrv'.", 14);
    });
    // The first state query gets RESTORING once; every later one gets ONLINE.
    server.On("FROM sys\\.databases", TdsReply().Rows({{"state_desc"}}, {{"RESTORING"}}), 1);
    server.On("FROM sys\\.databases", TdsReply().Rows({{"state_desc"}}, {{"ONLINE"}}));

    auto storage = Storage();
    // The refused login is followed by a state query, and because the database is restoring, a
    // second login without a database succeeds. The RESTORE then runs in the default database.
    auto db = storage->GetConnection();
    db->ExecuteStatement("RESTORE DATABASE [OrvDB] FROM DISK=N'/b/orvsqldb.bkp' WITH REPLACE");
    const auto logins = server.Logins();
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].database, "");
    // The state query is the first statement recorded, so it runs before the RESTORE and names the
    // database as an N literal.
    EXPECT_EQ(server.Statements().front(), "SELECT state_desc FROM sys.databases WHERE name = N'OrvDB'");

    // The second storage makes two more logins: the refused one and the retry without a database
    // that asks for the state. ONLINE leaves the refusal as the error.
    auto e = ErrorOf([&] { Storage()->GetConnection(); });
    EXPECT_EQ(e.Code(), ZRDB::kErrorCannotConnect);
    // Its own database is online, so the login's refusal stands.
    EXPECT_EQ(server.Logins().size(), 4u);
}

}  // namespace

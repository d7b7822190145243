// What the pages learn about the database server from its connection
// settings, and which folders another computer can reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/run.h"
#include "wizard/server_facts.h"

namespace {

using ZRWIZ::FactsOfConnection;
using ZRWIZ::ServerFacts;

// Counts calls to OnLinux. It is reset before each row and compared with row.platformAsked, so the
// table records which connections make FactsOfConnection ask about the platform. Only the "SQL
// Server elsewhere" row expects exactly one call.
int g_platformAsked = 0;
// Always answers true, so bLinuxSql can come out true only when FactsOfConnection actually asks.
// Every row that expects no call also expects linux to be false.
bool OnLinux(const ZRPAR::Params&) {
    ++g_platformAsked;
    return true;
}

// Builds connection settings from name/value pairs, one Replace per pair, so each row lists only
// the values it needs.
ZRPAR::ParamsPtr Connection(std::initializer_list<std::pair<const char*, const char*>> values) {
    auto params = ZRPAR::Params::Create();
    for (const auto& [name, value] : values) params->Replace(name, std::string(value));
    return params;
}

TEST(ServerFacts, FromTheConnectionSettings) {
    // The buffer is zero-filled and gethostname gets one byte less than its size, so the name
    // stays terminated even if it is cut short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    struct Row {
        const char* what;
        ZRPAR::ParamsPtr connection;
        bool remote, cloud, linux;
        std::int32_t cloudType;
        int platformAsked;
    };
    // The socket row names a remote host yet expects local, so the socket decides. Rows that are
    // not cloud still expect kCloudAmazonS3, and only the Azure SQL row expects kCloudAzure.
    const Row rows[] = {
        {"MySQL on a socket", Connection({{"ZRDBCON_DBTYPE", "MYSQL"}, {"ZRDBCON_SOCKET", "/run/mysqld.sock"},
                                          {"ZRDBCON_HOST", "db.example.net"}}),
         false, false, false, ZRBK::kCloudAmazonS3, 0},
        {"MySQL on localhost", Connection({{"ZRDBCON_DBTYPE", "MYSQL"}, {"ZRDBCON_HOST", "localhost"}}), false, false,
         false, ZRBK::kCloudAmazonS3, 0},
        {"MySQL on 127.0.0.1", Connection({{"ZRDBCON_DBTYPE", "MYSQL"}, {"ZRDBCON_HOST", "127.0.0.1"}}), false, false,
         false, ZRBK::kCloudAmazonS3, 0},
        {"MySQL on this computer's name", Connection({{"ZRDBCON_DBTYPE", "MYSQL"}, {"ZRDBCON_HOST", host}}), false,
         false, false, ZRBK::kCloudAmazonS3, 0},
        {"MySQL elsewhere", Connection({{"ZRDBCON_DBTYPE", "MYSQL"}, {"ZRDBCON_HOST", "db.example.net"}}), true, false,
         false, ZRBK::kCloudAmazonS3, 0},
        {"Amazon RDS", Connection({{"ZRDBCON_DBTYPE", "MYSQL"}, {"ZRDBCON_HOST", "fd.abc.eu-west-1.rds.amazonaws.com"}}),
         true, true, false, ZRBK::kCloudAmazonS3, 0},
        {"Azure SQL", Connection({{"ZRSRV_CONNECTION_STRING", "Server=tcp:fd.database.windows.net,1433;Database=x"}}),
         true, true, false, ZRBK::kCloudAzure, 0},
        {"SQL Server here", Connection({{"ZRSRV_CONNECTION_STRING", "Data Source=(local)\\FD;Initial Catalog=x"}}),
         false, false, false, ZRBK::kCloudAmazonS3, 0},
        {"SQL Server elsewhere", Connection({{"ZRSRV_CONNECTION_STRING", "Provider=x; Data Source = sql1\\FD,1433"}}),
         true, false, true, ZRBK::kCloudAmazonS3, 1},
    };
    for (const Row& row : rows) {
        g_platformAsked = 0;
        const ServerFacts facts = FactsOfConnection(*row.connection, OnLinux);
        EXPECT_EQ(facts.bRemoteSql, row.remote) << row.what;
        EXPECT_EQ(facts.bCloudSql, row.cloud) << row.what;
        EXPECT_EQ(facts.bLinuxSql, row.linux) << row.what;
        EXPECT_EQ(facts.cloudType, row.cloudType) << row.what;
        EXPECT_EQ(g_platformAsked, row.platformAsked) << row.what;
    }
}

// Both the slash and the backslash forms of a server share count. An existing local folder, a path
// under it that is not made yet, and a relative path do not.
TEST(ServerFacts, UncPaths) {
    zrtest::TempDir dir;
    EXPECT_TRUE(ZRWIZ::IsUncPath("//fileserver/backups"));
    EXPECT_TRUE(ZRWIZ::IsUncPath("\\\\fileserver\\backups"));
    EXPECT_FALSE(ZRWIZ::IsUncPath(dir.Path()));
    EXPECT_FALSE(ZRWIZ::IsUncPath(dir / "not yet/made"));
    EXPECT_FALSE(ZRWIZ::IsUncPath("relative/folder"));
}

}  // namespace

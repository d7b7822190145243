#include "common/module.h"
#include "wizard/server_facts.h"

#include <array>
#include <string_view>

#include "database/db_host.h"
#include "db/db_connection.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/trace.h"
#include "std/ascii.h"

namespace ZRWIZ {
namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Database services of the public clouds are reached by names under these domains.
struct CloudDomain {
    const char* suffix;
    std::int32_t cloudType;
};
constexpr std::array kCloudDomains{
    CloudDomain{".database.windows.net", ZRBK::kCloudAzure},
    CloudDomain{".database.azure.com", ZRBK::kCloudAzure},
    CloudDomain{".rds.amazonaws.com", ZRBK::kCloudAmazonS3},
};

// Asks the server which platform it runs on.
bool AskSqlServerPlatform(const ZRPAR::Params& connection) {
    try {
        auto storage = ZRDB_CreateDbConnStorageSingle(connection);
        auto recordset = storage->GetConnection()->ExecuteQuery("SELECT host_platform FROM sys.dm_os_host_info");
        const auto platform = recordset->IsEOF() ? std::nullopt : recordset->GetField(0);
        return platform && ZRSTD::AsciiLower(*platform) == "linux";
    } catch (...) {
        // Unknown: the folder is then given as this server sees it.
        ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "IsLinuxSQL");
        return false;
    }
}

}  // namespace

ServerFacts FactsOfConnection(const ZRPAR::Params& connection, bool (*isLinuxSqlServer)(const ZRPAR::Params&)) {
    ServerFacts facts;
    const bool sqlServer = ZRDB::EngineOf(connection) == "MSSQLSRV";
    std::string host = connection.GetString("ZRDBCON_HOST", "");
    if (host.empty() && connection.Has("ZRSRV_CONNECTION_STRING"))
        host = ZRBK::HostOfConnectionString(connection.GetString("ZRSRV_CONNECTION_STRING"));
    // A unix socket is always on this computer.
    facts.bRemoteSql = connection.GetString("ZRDBCON_SOCKET", "").empty() && !ZRBK::IsThisComputer(host);
    for (const auto& domain : kCloudDomains) {
        if (EndsWith(ZRSTD::AsciiLower(host), domain.suffix)) {
            facts.bCloudSql = true;
            facts.cloudType = domain.cloudType;
        }
    }
    // A SQL Server on this computer sees the folder under the same path; one
    // on another Linux computer under a path of its own.
    if (sqlServer && facts.bRemoteSql && !facts.bCloudSql) facts.bLinuxSql = isLinuxSqlServer(connection);
    return facts;
}

ServerFacts LoadServerFacts() {
    ZRSTD::Measure measure(ZRBK::kModule, "LoadServerFacts");
    try {
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        auto section = storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87");
        const ServerFacts facts = FactsOfConnection(*section->GetParams("ZRSRV_CONNECTION_DATA"), AskSqlServerPlatform);
        ZRSTD::Trace(4, ZRBK::kModule, "Server facts: cloud = {:d}, cloudType = {}, linux = {:d}, remote = {:d}",
                     facts.bCloudSql, facts.cloudType, facts.bLinuxSql, facts.bRemoteSql);
        return facts;
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, ZRBK::kModule, "LoadServerFacts");
        return {};
    }
}

}  // namespace ZRWIZ

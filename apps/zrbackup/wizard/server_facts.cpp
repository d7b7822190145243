#include "common/module.h"
#include "wizard/server_facts.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "db/db_connection.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRWIZ {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The server named by a SQL Server connection string ("Server=tcp:host,1433;...",
// "Data Source=host\instance"), without protocol, port and instance.
std::string HostOfConnectionString(const std::string& connection) {
    size_t start = 0;
    while (start < connection.size()) {
        size_t end = connection.find(';', start);
        if (end == std::string::npos) end = connection.size();
        const std::string part = connection.substr(start, end - start);
        start = end + 1;
        const size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        std::string key = Lower(part.substr(0, eq));
        key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }), key.end());
        if (key != "server" && key != "datasource" && key != "address" && key != "addr" && key != "networkaddress")
            continue;
        std::string host = part.substr(eq + 1);
        host.erase(0, host.find_first_not_of(" \t"));
        for (const char* protocol : {"tcp:", "np:", "lpc:"})
            if (Lower(host).rfind(protocol, 0) == 0) host.erase(0, std::string_view(protocol).size());
        host = host.substr(0, host.find_first_of(",\\ \t"));
        return host;
    }
    return {};
}

bool IsThisComputer(const std::string& host) {
    const std::string name = Lower(host);
    if (name.empty() || name == "localhost" || name == "." || name == "(local)" || name == "::1" ||
        name.rfind("127.", 0) == 0)
        return true;
    char own[256] = {};
    if (::gethostname(own, sizeof own - 1) != 0) return false;
    const std::string self = Lower(own);
    // The short name and the full name of this computer both count.
    return name == self || name == self.substr(0, self.find('.')) || self == name.substr(0, name.find('.'));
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
        return platform && Lower(*platform) == "linux";
    } catch (...) {
        // Unknown: the folder is then given as this server sees it.
        ZRERR::SayCurrentFailure(4, ZRBK::kModule, "IsLinuxSQL");
        return false;
    }
}

}  // namespace

ServerFacts FactsOfConnection(const ZRPAR::Params& connection, bool (*isLinuxSqlServer)(const ZRPAR::Params&)) {
    ServerFacts facts;
    const bool sqlServer = ZRDB::EngineOf(connection) == "MSSQLSRV";
    std::string host = connection.GetString("ZRDBCON_HOST", "");
    if (host.empty() && connection.Has("ZRSRV_CONNECTION_STRING"))
        host = HostOfConnectionString(connection.GetString("ZRSRV_CONNECTION_STRING"));
    // A unix socket is always on this computer.
    facts.bRemoteSql = connection.GetString("ZRDBCON_SOCKET", "").empty() && !IsThisComputer(host);
    for (const auto& domain : kCloudDomains) {
        if (EndsWith(Lower(host), domain.suffix)) {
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
    ZRDBG::Measure measure(ZRBK::kModule, "LoadServerFacts");
    try {
        auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                     ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        auto section = storage->Read("1093", "1.0.0.0", "87");
        const ServerFacts facts = FactsOfConnection(*section->GetParams("ZRSRV_CONNECTION_DATA"), AskSqlServerPlatform);
        ZRSTD::Trace(4, ZRBK::kModule, "Server facts: cloud = {:d}, cloudType = {}, linux = {:d}, remote = {:d}",
                     facts.bCloudSql, facts.cloudType, facts.bLinuxSql, facts.bRemoteSql);
        return facts;
    } catch (...) {
        ZRERR::SayCurrentFailure(1, ZRBK::kModule, "LoadServerFacts");
        return {};
    }
}

bool IsUncPath(const std::string& path) {
    if (path.rfind("//", 0) == 0 || path.rfind("\\\\", 0) == 0) return true;
    std::error_code ec;
    std::filesystem::path probe = std::filesystem::absolute(path, ec);
    if (ec) return false;
    while (!probe.empty()) {
        struct statfs fs {};
        if (::statfs(probe.c_str(), &fs) == 0) {
            switch (static_cast<unsigned long>(fs.f_type)) {
                case NFS_SUPER_MAGIC:
                case SMB_SUPER_MAGIC:
                case 0xFF534D42UL:  // CIFS
                case 0xFE534D42UL:  // SMB2
                    return true;
                default:
                    return false;
            }
        }
        if (probe == probe.root_path()) break;
        probe = probe.parent_path();
    }
    return false;
}

}  // namespace ZRWIZ

#include "database/sql_server_host.h"

#include <cctype>
#include <cstdlib>

#include "database/db_info.h"
#include "database/mssql_checks.h"
#include "db/mssql_settings.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRBK {

unsigned WindowsBuildOf(const std::string& version) {
    // "... on Windows Server 2019 Standard 10.0 <X64> (Build 17763: ) (Hypervisor)"
    const std::string mark = "(Build ";
    const size_t at = version.find(mark);
    if (at == std::string::npos) return 0;
    unsigned build = 0;
    for (size_t i = at + mark.size(); i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])); ++i) {
        build = build * 10 + static_cast<unsigned>(version[i] - '0');
        if (build > 1000000) return 0;
    }
    // SQL Server 2014 and older are not marked for Windows 10: a newer
    // Windows tells them it is Windows 8.1 / Server 2012 R2 (build 9600).
    const size_t dash = version.find(" - ");
    const int major = dash == std::string::npos ? 0 : std::atoi(version.c_str() + dash + 3);
    if (build == 9600 && major > 0 && major <= 12) return 0;
    return build;
}

std::string HostOfServerName(const std::string& server) {
    std::string name = server;
    if (const size_t scheme = name.find("://"); scheme != std::string::npos) {
        name.erase(0, scheme + 3);
        name = name.substr(0, name.find(':'));
        return name;
    }
    try {
        return ZRDB::ParseSqlServerAddress(name).host;
    } catch (const ZRSTD::Error&) {
        return name.substr(0, name.find_first_of("\\,"));
    }
}

SqlServerHost AskSqlServerHost(ZRDB::DbConnection& connection, const std::string& dbName) {
    ZRDB::AutoUnlock lock(connection);
    SqlServerHost host;
    {
        auto rs = connection.ExecuteQuery("SELECT @@VERSION, CAST(SERVERPROPERTY('ComputerNamePhysicalNetBIOS') AS nvarchar(128))");
        const std::string version = rs->IsEOF() ? std::string() : rs->GetField(0).value_or("");
        host.onLinux = version.find(" on Linux") != std::string::npos;
        host.windowsBuild = host.onLinux ? 0 : WindowsBuildOf(version);
        host.computerName = rs->IsEOF() ? std::string() : rs->GetField(1).value_or("");
    }
    const std::string db = connection.MakeStringLiteral(dbName, true);
    if (ZRBK::IsAlwaysOnEnabled(connection, db)) {
        for (auto rs = connection.ExecuteQuery(AvailabilityGroupQuery(db)); !rs->IsEOF(); rs->MoveNext())
            host.servers.push_back(rs->GetField(2).value_or(""));
    }
    if (ZRBK::IsMirroringEnabled(connection, db)) {
        for (auto rs = connection.ExecuteQuery(MirroringQuery(db)); !rs->IsEOF(); rs->MoveNext()) {
            host.servers.push_back(rs->GetField(1).value_or(""));
            host.servers.push_back(rs->GetField(0).value_or(""));
        }
    }
    std::erase(host.servers, std::string());
    ZRSTD::Trace(4, "ZRBACKUP", "AskSqlServerHost: linux={:d} build={} computer='{}' servers={}", host.onLinux,
                 host.windowsBuild, host.computerName, host.servers.size());
    return host;
}

SqlServerHost AskSqlServerHost(const ZRPAR::Params& serverSection) {
    auto storage = ZRDB_CreateDbConnStorageSingle(*ConnectionParamsOf(serverSection));
    auto connection = storage->GetConnection();
    SqlServerHost host = AskSqlServerHost(*connection, serverSection.GetString("ZRSRV_DATABASENAME", ""));
    storage->Close();
    return host;
}

std::string AvailabilityGroupQuery(const std::string& dbLiteral) {
    return "SELECT DISTINCT name, primary_replica, replica_server_name from sys.availability_replicas as I1 "
           "inner join sys.dm_hadr_availability_group_states as I2 ON I1.group_id = I2.group_id "
           "inner join sys.availability_groups as I3 ON I1.group_id = I3.group_id "
           "inner join sys.dm_hadr_database_replica_cluster_states as I4 ON I1.replica_id = I4.replica_id "
           "WHERE database_name = " + dbLiteral + ";";
}

std::string MirroringQuery(const std::string& dbLiteral) {
    return "SELECT mirroring_partner_name, mirroring_partner_instance, mirroring_witness_name FROM "
           "sys.database_mirroring WHERE DB_NAME(database_id) = " + dbLiteral + ";";
}

}  // namespace ZRBK

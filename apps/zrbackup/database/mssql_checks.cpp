#include "database/mssql_checks.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "db/db_error.h"
#include "std/trace.h"

namespace {

constexpr const char* kTrace = "ZRDB";

// The first column of the first row as a count; no row counts as 0.
long long CountOf(ZRDB::DbConnection& connection, const std::string& sql) {
    auto rs = connection.ExecuteQuery(sql);
    if (rs->IsEOF()) return 0;
    const std::string text = rs->GetField(0).value_or("0");
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        ZRDB::ThrowLayerError("The database server answered a count with something else.");
    }
}

bool IsNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

namespace ZRBK {

bool IsLinuxSQL(ZRDB::DbConnection& connection) {
    ZRDB::AutoUnlock lock(connection);
    auto rs = connection.ExecuteQuery("SELECT @@VERSION");
    const std::string version = rs->IsEOF() ? std::string() : rs->GetField(0).value_or("");
    const bool onLinux = version.find(" on Linux") != std::string::npos;
    ZRSTD::Trace(4, kTrace, "IsLinuxSQL: {}", onLinux ? 1 : 0);
    return onLinux;
}

bool IsAlwaysOnEnabled(ZRDB::DbConnection& connection, std::string_view database) {
    ZRDB::AutoUnlock lock(connection);
    // Servers without availability groups have no such view: the branch
    // that reads it runs only where the feature is on.
    const std::string db(database);
    const bool on = CountOf(connection, "IF SERVERPROPERTY('IsHadrEnabled') = 1 "
                                        "SELECT COUNT(*) FROM sys.dm_hadr_database_replica_states "
                                        "WHERE database_id = DB_ID(" + db + ") AND is_local = 1 "
                                        "ELSE SELECT 0") > 0;
    ZRSTD::Trace(4, kTrace, "IsAlwaysOnEnabled: {}", on ? 1 : 0);
    return on;
}

bool IsMirroringEnabled(ZRDB::DbConnection& connection, std::string_view database) {
    ZRDB::AutoUnlock lock(connection);
    const bool on = CountOf(connection, "SELECT COUNT(*) FROM sys.database_mirroring WHERE database_id = DB_ID(" +
                                            std::string(database) + ") AND mirroring_guid IS NOT NULL") > 0;
    ZRSTD::Trace(4, kTrace, "IsMirroringEnabled: {}", on ? 1 : 0);
    return on;
}

bool Check3dPartyConnections(ZRDB::DbConnection& connection, std::string_view databaseName) {
    ZRDB::AutoUnlock lock(connection);
    auto rs = connection.ExecuteQuery(
        "SELECT DISTINCT p.spid FROM sys.sysprocesses AS p "
        "INNER JOIN sys.dm_exec_sessions AS s ON s.session_id = p.spid "
        "WHERE p.dbid = DB_ID(" + connection.MakeStringLiteral(databaseName, true) + ") "
        "AND p.spid <> @@SPID AND s.is_user_process = 1");
    size_t sessions = 0;
    for (; !rs->IsEOF(); rs->MoveNext(), ++sessions) {
        if (!IsNumber(rs->GetField(0).value_or(""))) ZRDB::ThrowLayerError("The database server listed a session that is no number.");
    }
    ZRSTD::Trace(4, kTrace, "Check3dPartyConnections: {} other sessions", sessions);
    return sessions > 0;
}

void ServerLabels_CheckIDs(ZRDB::DbConnection& connection) {
    ZRDB::AutoUnlock lock(connection);
    auto rs = connection.ExecuteQuery("SELECT DB_NAME(), CAST(DATABASEPROPERTYEX(DB_NAME(), 'Status') AS nvarchar(60))");
    const std::string name = rs->IsEOF() ? std::string() : rs->GetField(0).value_or("");
    const std::string state = rs->IsEOF() ? std::string() : rs->GetField(1).value_or("");
    ZRSTD::Trace(4, kTrace, "ServerLabels_CheckIDs: database '{}', state '{}'", name, state);
    if (name.empty() || state != "ONLINE")
        ZRDB::ThrowLayerError("The database '" + name + "' is not online (state '" + state + "').");
}

}  // namespace ZRBK

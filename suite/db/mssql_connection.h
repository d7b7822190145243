// The SQL Server driver of the database layer: ODBC through unixODBC with
// the FreeTDS driver, loaded by its path (no system driver registration is
// needed or read). The password reaches the driver in memory only.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/db_connection.h"

namespace ZRDB {

// Connects with the settings of mssql_settings.h (TDS 7.4, text in UTF-8).
// When the server cannot be reached and the settings name a failover
// partner, the partner is tried. When the login may not open the settings'
// database because it is missing or not online (a restore that did not
// finish), the session stays in the login's default database. Failures
// are classified as mssql_error.h says.
DbConnectionPtr OpenSqlServerConnection(const ZRPAR::Params& connectionParams);

// Packs "major.minor.build.revision" as SERVERPROPERTY('ProductVersion')
// gives it into four 16-bit parts; text that is no such version raises
// ZRSTD 1192.
std::uint64_t PackSqlServerVersion(std::string_view productVersion);

}  // namespace ZRDB

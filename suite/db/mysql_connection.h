// The MySQL/MariaDB driver of the database layer (MariaDB Connector/C).
#pragma once

#include "db/db_connection.h"

namespace ZRDB {

// Connects with the settings of mysql_settings.h, in UTF-8 (utf8mb4). When
// the settings' database does not exist the session stays without a
// current database (a restore re-creates it); any other failure raises
// "ZRDB" 1963 with the server's number and text.
DbConnectionPtr OpenMySqlConnection(const ZRPAR::Params& connectionParams);

// Packs a version number as the client library reports it (major * 10000 +
// minor * 100 + patch) into four 16-bit parts.
std::uint64_t PackMySqlVersion(unsigned long version);

}  // namespace ZRDB

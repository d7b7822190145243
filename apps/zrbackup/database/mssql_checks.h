// Questions the backup and restore steps ask a SQL Server about the
// database they work on. Each runs on a connection the caller has locked;
// a failing query raises the connection's error.
#pragma once

#include <string_view>

#include "db/db_connection.h"

namespace ZRBK {

// True when the database server runs on Linux (its @@VERSION says so).
bool IsLinuxSQL(ZRDB::DbConnection& connection);

// `database` is an SQL expression that gives a database name: "db_name()"
// for the session's database, or a literal made by MakeStringLiteral.
// True when that database is in an AlwaysOn availability group (always
// false on a server without availability groups).
bool IsAlwaysOnEnabled(ZRDB::DbConnection& connection, std::string_view database);
// True when that database is mirrored.
bool IsMirroringEnabled(ZRDB::DbConnection& connection, std::string_view database);

// True when sessions of other clients use the database `databaseName`
// (they are not ended here: clients reconnect, and a restore takes the
// database with ROLLBACK IMMEDIATE instead). A session id that is no
// number is refused.
bool Check3dPartyConnections(ZRDB::DbConnection& connection, std::string_view databaseName);

// Checks, before a backup, that the session's database is the one to back
// up: named and online. Otherwise raises ZRSTD 1192 naming the database and
// its state.
void ServerLabels_CheckIDs(ZRDB::DbConnection& connection);

}  // namespace ZRBK

// Which database server and database the Administration Server uses.
#pragma once

#include <cstdint>

#include "record/flow_data.h"
#include "par/params.h"
#include "prss/storage.h"
#include "request/run_request.h"

namespace ZRBK {

// The database type of a settings tree: "MSSQLSRV" or none is SQL Server,
// "MYSQL" is MySQL, anything else unknown.
int ConvertDbType(const ZRPAR::Params& tree);
const char* DbTypeText(int type);

// The database server's version, packed like a product version.
std::uint64_t AcquireDbVersion(FlowData& flow);

// The schema version of the installed database module, packed like a
// product version.
std::uint64_t AcquireDbSchemaVersion();

// The connection settings of the server's settings section "87": its
// connection string, else its connection data.
ZRPAR::ParamsPtr ConnectionParamsOf(const ZRPAR::Params& serverSection);

// Fills the database type fields, the connection parameters and the
// database name; at backup records the type and the database server's
// version in the server-info tree, at restore refuses a backup of another
// database type or from a newer database server (message 13).
void GetDatabaseInfo(const BackupPlace& place, FlowData& flow, const ZRPRSS::SettingsStorage& storage);

}  // namespace ZRBK

// The database step of a backup or restore to a folder: writes the database
// file "orvsqldb.bkp" into the backup folder, or loads the database from it.
#pragma once

#include <chrono>

#include "common/progress.h"
#include "record/flow_data.h"
#include "request/run_request.h"

namespace ZRBK {

inline constexpr const char* kDbBackupFile = "orvsqldb.bkp";

// Chooses by the backup's database type: MySQL runs the suite's dump and
// load tools (message 47 with the Azure-format switch); SQL Server backs up
// or restores natively (sql_server.h), or with the Azure-format switch a
// backup exports the database as a package (bacpac.h); an unknown type
// does nothing. Runs under result code 8, which stays when it fails.
// While the MySQL tools work, their progress goes to `reporter`, and the
// run's percentage moves toward `endPercent` (0: stays).
void ProcessSQL(Reporter& reporter, const BackupPlace& place, bool azureFormat, FlowData& flow, int endPercent = 0);

// The MySQL steps on their own, for the safety copy of a restore: a dump
// of the server's database into `file`, and a load that replaces the
// database with one. `folder` names the place in their error messages.
void DumpMySql(Reporter& reporter, FlowData& flow, const std::string& file, const std::string& folder,
               int endPercent = 0);
void LoadMySql(Reporter& reporter, FlowData& flow, const std::string& file, const std::string& folder,
               int endPercent = 0);
// The views, routines, triggers and events of the database alone, which
// cannot follow its tables into another schema; and a load into the
// database as it is (no drop), which puts them back beside the tables.
void DumpMySqlObjects(Reporter& reporter, FlowData& flow, const std::string& file, const std::string& folder);
void LoadMySqlInto(Reporter& reporter, const std::string& file, const std::string& folder, int endPercent = 0);
// Drops the server's database (and makes it again, empty, with `recreate`).
void DropMySqlDatabase(FlowData& flow, bool recreate);
bool MySqlDatabaseExists(FlowData& flow);

// The database tools may run for hours on a large database, but never
// without end while the server is held: a hung tool is killed at this limit
// (server flag "ZRBACKUP_DbToolTimeoutSec", default a day).
std::chrono::seconds DbToolTimeout();

// Where the log of a database tool goes: the installation's log folder.
std::string ToolLogPath(const char* logName);

}  // namespace ZRBK

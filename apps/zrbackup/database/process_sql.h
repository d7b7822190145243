// The database step of a backup or restore to a folder: writes the database
// file "orvsqldb.bkp" into the backup folder, or loads the database from it.
#pragma once

#include "record/flow_data.h"
#include "request/run_request.h"

namespace ZRBK {

inline constexpr const char* kDbBackupFile = "orvsqldb.bkp";

// Chooses by the backup's database type: MySQL runs the suite's dump and
// load tools; SQL Server is refused on this platform; an unknown type does
// nothing. Runs under result code 8, which stays when it fails.
void ProcessSQL(const BackupPlace& place, bool azureFormat, FlowData& flow);

// The MySQL steps on their own, for the safety copy of a restore: a dump
// of the server's database into `file`, and a load that replaces the
// database with one. `folder` names the place in their error messages.
void DumpMySql(FlowData& flow, const std::string& file, const std::string& folder);
void LoadMySql(FlowData& flow, const std::string& file, const std::string& folder);
// Drops the server's database (and makes it again, empty, with `recreate`).
void DropMySqlDatabase(FlowData& flow, bool recreate);
bool MySqlDatabaseExists(FlowData& flow);

// Where the log of a database tool goes: the installation's log folder.
std::string ToolLogPath(const char* logName);

}  // namespace ZRBK

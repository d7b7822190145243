// The database step of a backup or restore to a folder: writes the database
// file "orvsqldb.bkp" into the backup folder, or loads the database from it.
#pragma once

#include "flow/flow_data.h"
#include "request/run_request.h"

namespace ZRBK {

// Chooses by the backup's database type: MySQL runs the suite's dump and
// load tools; SQL Server is refused on this platform; an unknown type does
// nothing. Runs under result code 8, which stays when it fails.
void ProcessSQL(RunRequest& request, FlowData& flow);

// Where the log of a database tool goes: the installation's log folder.
std::string ToolLogPath(const char* logName);

}  // namespace ZRBK

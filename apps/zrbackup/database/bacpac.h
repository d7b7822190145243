// The database as an Azure SQL package: the suite's export tool
// "zrbacpacgen" writes "orvsqldb.bacpac" into the backup folder. The tool
// is looked for in the server's installation folder, then in the program's
// own folder (message 48 when neither has it). It gets the database's
// connection string sealed with this machine's local data protection (in
// hexadecimal) and the database name, and writes its errors into a file the
// program names. A tool that fails raises message 49 with the first of its
// standard output, its error file and its standard error that says
// anything, else message 50. Its three temporary logs are removed.
#pragma once

#include "common/progress.h"
#include "record/flow_data.h"
#include "request/run_request.h"

namespace ZRBK {

inline constexpr const char* kBacpacFile = "orvsqldb.bacpac";
inline constexpr const char* kBacpacTool = "zrbacpacgen";

void CreateBacpac(Reporter& reporter, const BackupPlace& place, FlowData& flow);

}  // namespace ZRBK

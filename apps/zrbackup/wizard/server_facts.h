// What the wizard's pages need to know about the Administration Server's
// database server before a run: where it runs, and whether the backup folder
// it is given can be reached from there.
#pragma once

#include <cstdint>
#include <string>

#include "database/db_host.h"
#include "par/params.h"
#include "request/run_request.h"

namespace ZRWIZ {

struct ServerFacts {
    bool bCloudSql = false;   // the database lives in a cloud database service: backups go to cloud storage
    std::int32_t cloudType = ZRBK::kCloudAmazonS3;  // that service's cloud, when bCloudSql
    bool bLinuxSql = false;   // a SQL Server on another Linux computer: it reaches the folder under a path of its own
    bool bRemoteSql = false;  // the database server runs on another computer
};

// The facts of a connection settings tree ("ZRSRV_CONNECTION_DATA").
// `isLinuxSqlServer` is asked only for a SQL Server on another computer.
ServerFacts FactsOfConnection(const ZRPAR::Params& connection, bool (*isLinuxSqlServer)(const ZRPAR::Params&));

// The facts of the installed server, read from its settings storage. A
// server whose settings cannot be read counts as local, not in the cloud
// and not on Linux (the run itself then reports what is wrong); the
// failure is traced.
ServerFacts LoadServerFacts();

// A folder that another computer can reach under the same name.
using ZRBK::IsUncPath;

}  // namespace ZRWIZ

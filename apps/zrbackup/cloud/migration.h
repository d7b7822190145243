// Moving a local backup into a cloud storage: its database file, an archive
// of the rest and its manifest go up to the run's cloud folder, from where
// the run then restores it.
#pragma once

#include <string>

#include "common/progress.h"
#include "request/run_request.h"

namespace ZRBK {

// Uploads the backup in the folder `source` to the folder `cloudPath` of the
// storage. The
// folder must hold "orvsqldb.bacpac" for Azure (message 46) and
// "orvsqldb.bkp" otherwise (message 45); the database file and the manifest
// never go into the archive.
void MigrateToCloudFromLocalBackup(Reporter& reporter, const std::string& source, const CloudStorage& storage,
                                   const std::string& cloudPath);

}  // namespace ZRBK

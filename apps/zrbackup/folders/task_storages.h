// The two task storages, copied with the fast copies of the settings phase.
#pragma once

#include <string>
#include <vector>

#include "request/run_request.h"

namespace ZRBK {

// The task storages of "1093" and "1103" into "prts-<product>" of the
// backup folder, or back. A failure is traced and the next one still done.
void CopyTaskStorages(const BackupPlace& place);
// Their folders in a backup: "prts-<product>".
std::vector<std::string> TaskStorageNames();
// Where those task storages live on this server.
std::vector<std::string> TaskStoragePaths();

}  // namespace ZRBK

// The cloud parts of the flow: the check of the storage before anything
// else, the cloud branch of the offline body (backup and restore) and the
// online backup to a cloud storage, with
// the program's two callbacks that the cloud database backup calls in the
// middle of its work.
#pragma once

#include <optional>

#include "common/progress.h"
#include "folders/folder_list.h"
#include "record/flow_data.h"
#include "request/resolved_run.h"
#include "rollback/safety_copy.h"
#include "services/service_guard.h"

namespace ZRBK {

// The storage exists and the credentials open it (result code 6 when not),
// before the services are touched.
void CheckCloudStorage(const CloudStorage& storage);

// The online backup to a cloud storage: the services are held while the
// snapshot and the database file are made and the settings copied; then
// they run again while the data folders are copied from the snapshot and
// everything goes up. The snapshot is deleted on every way out.
void OnlineCloudBackup(Reporter& reporter, const RunInput& input, ResolvedRun& run, FlowData& flow,
                       ServiceGuardHolder& holder, const CopiedPaths& folders);

// The cloud branch of the offline body, with the services held: a backup
// makes the database file, completes the folder and uploads it; a restore
// downloads, checks, makes its safety copy, writes back and restores the
// database, then does the fast copies.
void CloudTransfer(Reporter& reporter, const RunInput& input, ResolvedRun& run, FlowData& flow,
                   const CopiedPaths& folders, std::optional<SafetyCopy>& safety);

}  // namespace ZRBK

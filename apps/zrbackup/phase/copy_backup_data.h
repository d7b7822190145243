// The settings phase of a run: server-info file, data folders, secrets,
// identity and settings sections, in that order; what a restore does before
// it, and what a backup does after everything else.
#pragma once

#include <optional>

#include "record/flow_data.h"
#include "folders/folder_list.h"
#include "request/run_request.h"
#include "rollback/safety_copy.h"

namespace ZRBK {

// Restore: reads and checks "srvinfo.dat" (versions, modes), the password
// and the database facts, writing nothing.
void CheckRestoreBeforeWriting(RunRequest& request, FlowData& flow);

// Restore: CheckRestoreBeforeWriting, then the safety copy of every place
// the restore writes, before its first write.
void CheckRestoreAndSaveInstallation(RunRequest& request, FlowData& flow, const CopiedPaths& folders,
                                     std::optional<SafetyCopy>& safety);

// Backup: copies everything into the backup folder. Restore (after
// CheckRestoreAndSaveInstallation): marks the restore as unfinished
// (MarkRestoreUnfinished) and writes everything back. Reports `percent` when done.
void CopyBackupData(RunRequest& request, FlowData& flow, const CopiedPaths& folders, int percent, bool copySections);

// The last step of every backup, once the folder holds everything: its
// manifest. A backup without it is not complete.
void FinishBackupFolder(const RunRequest& request);

// Task storages, secrets, security policy and identity, then the sections.
void SomeFastCopies(RunRequest& request, FlowData& flow);

}  // namespace ZRBK

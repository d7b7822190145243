// The settings phase of a run: server-info file, data folders, secrets,
// identity and settings sections, in that order.
#pragma once

#include "record/flow_data.h"
#include "folders/folders.h"
#include "request/run_request.h"

namespace ZRBK {

// Restore: reads and checks "srvinfo.dat" (versions, modes), the password
// and the database facts, writing nothing.
void CheckRestoreBeforeWriting(RunRequest& request, FlowData& flow);

// Backup: copies everything into the backup folder. Restore (after
// CheckRestoreBeforeWriting): marks the restore as unfinished ("SrvUpSt")
// and writes everything back. Reports `percent` when done.
void CopyBackupData(RunRequest& request, FlowData& flow, const CopiedPaths& folders, int percent, bool copySections);

// Task storages, secrets, security policy and identity, then the sections.
void SomeFastCopies(RunRequest& request, FlowData& flow);

}  // namespace ZRBK

// The settings phase of a run: server-info file, data folders, secrets,
// identity and settings sections, in that order.
#pragma once

#include "flow/flow_data.h"
#include "folders/folders.h"
#include "request/run_request.h"

namespace ZRBK {

// At restore first reads and checks "srvinfo.dat" and the password, before
// anything is written; reports `percent` when done.
void CopyBackupData(RunRequest& request, FlowData& flow, const CopiedPaths& folders, int percent, bool copySections);

// Task storages, secrets, security policy and identity, then the sections.
void SomeFastCopies(RunRequest& request, FlowData& flow);

}  // namespace ZRBK

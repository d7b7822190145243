// The backup and restore flow: the ordered steps of one run.
#pragma once

#include "request/run_request.h"
#include "services/service_guard.h"

namespace ZRBK {

// -seal for a backup into a folder needs a password of its own (under the
// default password anybody could open it): the run and its checks (-check)
// refuse it otherwise with the command line's result code. A cloud backup
// is sealed anyway, so -seal changes nothing there. Expects the settled
// password.
void RefuseUnsealableBackup(const RunRequest& request);

// The full flow. Fills `holder` with the guard that holds the services.
void ProcessAll(RunRequest& request, ServiceGuardHolder& holder);

// Checks and prepares the backup folder (created with mode 0700, a backup
// must go into an empty folder) and records it as the run's folder. A
// restore's folder is then checked whole (manifest first) before anything
// else reads it, and its database name compared with the installed one.
void CheckPaths(RunRequest& request);

// The certificate-only flow.
void ProcessCert(RunRequest& request);

}  // namespace ZRBK

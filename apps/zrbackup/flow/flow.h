// The backup and restore flow: the ordered steps of one run.
#pragma once

#include <string>

#include "common/progress.h"
#include "online/online_backup.h"
#include "request/resolved_run.h"
#include "secrets/secrets.h"
#include "services/service_guard.h"
#include "verify/verify_backup.h"

namespace ZRBK {

// -seal for a backup into a folder needs a password of its own (under the
// default password anybody could open it): the run and its checks (-check)
// refuse it otherwise with the command line's result code. A cloud backup
// is sealed anyway, so -seal changes nothing there. Expects the settled
// password.
void RefuseUnsealableBackup(const RunInput& input, const ZRSTD::SecureString& password);

// The full flow of `input`, in `workFolder` (a cloud run's local folder;
// empty otherwise), reported to `reporter` (flow/progress_points.h says
// where the run's percentage stands at each step). `run` is what the run
// derived, the driver's to read when the flow is over or failed. Fills
// `holder` with the guard that holds the services.
void ProcessAll(Reporter& reporter, const RunInput& input, const std::string& workFolder, ResolvedRun& run,
                ServiceGuardHolder& holder);

// Checks and prepares the run's backup folder (created with mode 0700, a
// backup must go into an empty folder) and records it as the run's folder.
// A restore's folder is then checked whole (manifest first) before anything
// else reads it, and its database name compared with the installed one.
void CheckPaths(Reporter& reporter, const RunInput& input, ResolvedRun& run);

// The certificate-only flow, as ProcessAll.
void ProcessCert(Reporter& reporter, const RunInput& input, const std::string& workFolder, ResolvedRun& run);

// The narrow values the steps take of a run.
SecretsOptions SecretsOptionsOf(const RunInput& input, const ResolvedRun& run);
VerifyRun VerifyRunOf(const RunInput& input, const std::string& folder);
OnlineRun OnlineRunOf(const RunInput& input, const ResolvedRun& run);

}  // namespace ZRBK

// The backup and restore flow: the ordered steps of one run.
#pragma once

#include "request/run_request.h"
#include "services/service_guard.h"

namespace ZRBK {

// The full flow. Fills `holder` with the guard that holds the services and
// sets `serviceRecoveryFailed` when bringing a service back failed.
void ProcessAll(RunRequest& request, ServiceGuardHolder& holder, bool& serviceRecoveryFailed);

// The certificate-only flow.
void ProcessCert(RunRequest& request);

}  // namespace ZRBK

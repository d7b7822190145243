#include "flow/flow.h"

#include "std/error.h"

namespace ZRBK {

// The flow's steps arrive with the flow itself; until then a run fails
// plainly instead of reporting a backup it did not make.
void ProcessAll(RunRequest&, ServiceGuardHolder&, bool&) {
    ZRSTD::ThrowGeneral("The backup and restore flow is not available in this build.");
}

void ProcessCert(RunRequest&) { ZRSTD::ThrowGeneral("The certificate-only flow is not available in this build."); }

}  // namespace ZRBK

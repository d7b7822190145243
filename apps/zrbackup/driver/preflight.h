// "-check": every check a run makes before it holds the services, and
// nothing else: no service is touched, the run lock is only looked at, no
// folder is made, nothing is written. One line a check, then the verdict;
// the first check that fails raises the error the run would raise, with
// its result code.
#pragma once

#include "request/run_request.h"

namespace ZRBK {

void RunPreflight(RunRequest& request);

}  // namespace ZRBK

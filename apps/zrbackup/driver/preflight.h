// "-check": every check a run makes before it holds the services, and
// nothing else: the service manager is only asked, the run lock is only
// looked at, no folder is made, nothing is written. One line a check, then the verdict;
// the first check that fails raises the error the run would raise, with
// its result code.
#pragma once

#include <string>

#include "common/progress.h"
#include "request/resolved_run.h"

namespace ZRBK {

// What the checks found that a caller may show before the run: the
// installation's root and the database the run will read or replace.
struct PreflightFindings {
    std::string installation;
    std::string database;
};

// Checks the run `input` describes, under the settled password of `secret`.
PreflightFindings RunPreflight(Reporter& reporter, const RunInput& input, const RunSecret& secret);

}  // namespace ZRBK

// The run driver: the one entry through which both front ends start a
// backup or a restore. It serialises runs on the machine, publishes the
// run's events, writes the result file whatever happens, removes what a
// failed run created, and brings the services back only when all is over.
#pragma once

#include <functional>
#include <string>

#include "common/progress.h"
#include "request/resolved_run.h"
#include "services/service_guard.h"

namespace ZRBK {

// The machine-wide lock that serialises runs (its name is kept as the suite
// has always spelled it) and the server flag that sets how long a run waits
// for it, in milliseconds.
inline constexpr const char* kRunLockName = "zrbacklup-mutex";
inline constexpr const char* kLockWaitSetting = "ZRBACKUP_LockWaitMs";
inline constexpr unsigned kDefaultLockWaitMs = 60000;

// Runs the backup or restore `input` describes, reported to `reporter`.
// Returns, on success, the backup's folder as the run left it (a
// time-stamped backup's under its final name; a cloud run's folder as
// given); on failure raises the error after recording it.
std::string Process(Reporter& reporter, const RunInput& input);

// The work inside the driver's frame, as the flow does it: in `workFolder`
// (a cloud run's local folder; empty otherwise), filling `run` with what
// it derives and the service guard holder.
using RunWork = std::function<void(Reporter& reporter, const RunInput& input, const std::string& workFolder,
                                   ResolvedRun& run, ServiceGuardHolder&)>;
// The driver around other work than the flow; tests use it.
std::string Process(Reporter& reporter, const RunInput& input, const RunWork& work);

}  // namespace ZRBK

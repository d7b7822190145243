// The run driver: the one entry through which both front ends start a
// backup or a restore. It serialises runs on the machine, publishes the
// run's events, writes the result file whatever happens, removes what a
// failed run created, and brings the services back only when all is over.
#pragma once

#include <functional>

#include "request/run_request.h"
#include "services/service_guard.h"

namespace ZRBK {

// The machine-wide lock that serialises runs (its name is kept as the suite
// has always spelled it) and the server flag that sets how long a run waits
// for it, in milliseconds.
inline constexpr const char* kRunLockName = "zrbacklup-mutex";
inline constexpr const char* kLockWaitSetting = "ZRBACKUP_LockWaitMs";
inline constexpr unsigned kDefaultLockWaitMs = 60000;

// Runs the backup or restore the request describes. Returns on success;
// on failure raises the error after recording it.
void Process(RunRequest& request);

// The work inside the driver's frame: fills the service guard holder, as
// the flow does.
using RunWork = std::function<void(RunRequest&, ServiceGuardHolder&)>;
// The driver around other work than the flow; tests use it.
void Process(RunRequest& request, const RunWork& work);

// Deletes the folder the run created, if any; a failure is only traced.
void DeleteCreatedFolder(const RunRequest& request) noexcept;

}  // namespace ZRBK

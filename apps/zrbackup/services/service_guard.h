// The guards that hold the server's services stopped or paused for a run.
// The run driver keeps the flow's guard until the whole run is over, so the
// services come back only then, on every way out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/progress.h"

namespace ZRBK {

class ServiceGuard {
public:
    virtual ~ServiceGuard() = default;
    // Brings the services back now; the destructor does it otherwise. A
    // guard released once does nothing more.
    virtual void Release() noexcept {}
    // After the release: a process could not be brought back and had to be
    // killed (the run then fails with message 43).
    virtual bool RecoveryFailed() const noexcept { return false; }
    // After the release: how long the services were out of play, from the
    // first stop or suspend to the last start or resume.
    virtual std::chrono::steady_clock::duration HeldTime() const noexcept { return {}; }
    // The services are still out of play (not released yet).
    virtual bool Held() const noexcept { return false; }
};
using ServiceGuardHolder = std::shared_ptr<ServiceGuard>;

// Takes the services out of play for a run: "Opening SCM...", result code 4
// while the clever guard is made (it stays when that fails), the guard put
// into `holder` in place of any guard it held, "OK".
void HoldServices(Reporter& reporter, ServiceGuardHolder& holder, bool bForceStop);

// Whether the services that HoldServices would stop can be controlled,
// touching none: asks the service manager, with the access a run needs, for
// the state of each. When the manager cannot be reached, refuses, or cannot
// tell a service's state, raises what the run would meet, with result code 4,
// naming the service. A service the manager does not know is counted, not
// refused: the run leaves it alone. Returns what it found ("supervisord:
// 5 services, 5 running"). Whether a stop would finish in time, or the
// server would let go of its process lock, only the run can tell.
std::string CheckServicesControllable();

// Brings the services that `holder` still holds back, on a line of its own
// ("Starting the services...", "OK"): starting them may take a while, and a
// run never waits silently. Says nothing when none are held.
void BringServicesBack(Reporter& reporter, const ServiceGuardHolder& holder);

}  // namespace ZRBK

// The guards that hold the server's services stopped or paused for a run.
// The run driver keeps the flow's guard until the whole run is over, so the
// services come back only then, on every way out.
#pragma once

#include <memory>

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
};
using ServiceGuardHolder = std::shared_ptr<ServiceGuard>;

}  // namespace ZRBK

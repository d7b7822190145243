// The guards that hold the server's services stopped or paused for a run.
// The run driver keeps the flow's guard until the whole run is over, so the
// services come back only then, on every way out.
#pragma once

#include <memory>

namespace ZRBK {

class ServiceGuard {
public:
    virtual ~ServiceGuard() = default;
};
using ServiceGuardHolder = std::shared_ptr<ServiceGuard>;

}  // namespace ZRBK

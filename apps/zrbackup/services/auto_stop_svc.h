// Scope holders for one stopped service and for the server's stopped
// cluster group: each starts again what it stopped when it goes.
#pragma once

#include <string>

#include "svc/scm.h"

namespace ZRBK {

class AutoStopSvc {
public:
    // Stops `name` and waits for it. A service that is not installed raises
    // ZRSTD 1205 (the caller decides whether that matters).
    explicit AutoStopSvc(std::string name);
    // Starts the service again if this object stopped it, trying a few
    // times: a service left stopped is worse than a slow run. False when it
    // still would not start (the failure is traced).
    bool Restart() noexcept;
    // Restart() if it has not been done.
    ~AutoStopSvc();
    AutoStopSvc(const AutoStopSvc&) = delete;
    AutoStopSvc& operator=(const AutoStopSvc&) = delete;

    bool StoppedByMe() const noexcept { return m_bStoppedByMe; }

private:
    ZRSTDSVC::ScmPtr m_scm;
    std::string m_name;
    bool m_bStoppedByMe;
};

class AutoStopClusterGroup {
public:
    AutoStopClusterGroup();
    ~AutoStopClusterGroup();
    AutoStopClusterGroup(const AutoStopClusterGroup&) = delete;
    AutoStopClusterGroup& operator=(const AutoStopClusterGroup&) = delete;

    bool StoppedByMe() const noexcept { return m_bStoppedByMe; }

private:
    bool m_bStoppedByMe;
};

}  // namespace ZRBK

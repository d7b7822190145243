#include "common/module.h"
#include "services/auto_stop_svc.h"

#include "std/error.h"
#include "std/trace.h"
#include "svc/cluster.h"

namespace ZRSTDSVC {
namespace {
}

AutoStopSvc::AutoStopSvc(std::string name)
    : m_scm(ConnectScm("", kAccessQuery | kAccessControl)),
      m_name(std::move(name)),
      m_bStoppedByMe(m_scm->StopService(m_name, kWaitUntilDone)) {
    ZRSTD::Trace(4, ZRBK::kModule, "Service {}: {}", m_name, m_bStoppedByMe ? "stopped" : "was not running");
}

AutoStopSvc::~AutoStopSvc() {
    if (!m_bStoppedByMe) return;
    try {
        m_scm->StartService(m_name, kWaitUntilDone);
        ZRSTD::Trace(4, ZRBK::kModule, "Service {}: started", m_name);
    } catch (...) {
        ZRERR::SayCurrentFailure(1, ZRBK::kModule, __func__);
    }
}

AutoStopClusterGroup::AutoStopClusterGroup() : m_bStoppedByMe(StopClusterGroup()) {}

AutoStopClusterGroup::~AutoStopClusterGroup() {
    if (!m_bStoppedByMe) return;
    try {
        StartClusterGroup();
    } catch (...) {
        ZRERR::SayCurrentFailure(1, ZRBK::kModule, __func__);
    }
}

}  // namespace ZRSTDSVC

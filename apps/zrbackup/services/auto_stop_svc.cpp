/*
 * Stops a service, or the server's cluster group, for the life of an object, and starts it again
 * afterwards only if this object did the stopping. The service holder connects to the service
 * manager, stops the service, waits for it, and records whether the stop took effect. Restart,
 * called directly or by the destructor, starts the service again with retries.
 */
#include "common/module.h"
#include "services/auto_stop_svc.h"

#include <chrono>
#include <thread>

#include "std/error.h"
#include "std/trace.h"
#include "svc/cluster.h"

namespace ZRBK {

AutoStopSvc::AutoStopSvc(std::string name)
    : m_scm(ZRSTDSVC::ConnectScm("", ZRSTDSVC::kAccessQuery | ZRSTDSVC::kAccessControl)),
      m_name(std::move(name)),
      m_bStoppedByMe(m_scm->StopService(m_name, ZRSTDSVC::kWaitUntilDone)) {
    ZRSTD::Trace(4, ZRBK::kModule, "Service {}: {}", m_name, m_bStoppedByMe ? "stopped" : "was not running");
}

bool AutoStopSvc::Restart() noexcept {
    constexpr int kAttempts = 3;
    // The loop runs while a start is still owed. It waits 1 s and then 2 s between tries, and
    // gives up after the third failure.
    for (int attempt = 1; m_bStoppedByMe; ++attempt) {
        try {
            m_scm->StartService(m_name, ZRSTDSVC::kWaitUntilDone);
            m_bStoppedByMe = false;
            ZRSTD::Trace(4, ZRBK::kModule, "Service {}: started", m_name);
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, ZRBK::kModule, __func__);
            if (attempt == kAttempts) return false;
            std::this_thread::sleep_for(std::chrono::seconds(attempt));
        }
    }
    return true;
}

AutoStopSvc::~AutoStopSvc() { Restart(); }

AutoStopClusterGroup::AutoStopClusterGroup() : m_bStoppedByMe(ZRSTDSVC::StopClusterGroup()) {}

AutoStopClusterGroup::~AutoStopClusterGroup() {
    if (!m_bStoppedByMe) return;
    try {
        ZRSTDSVC::StartClusterGroup();
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, ZRBK::kModule, __func__);
    }
}

}  // namespace ZRBK

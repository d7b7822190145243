// Taking the services out of play for a run, as every body of the flow does,
// and asking beforehand whether they can be.
#include <fmt/format.h>

#include <utility>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "services/guards.h"
#include "services/service_guard.h"
#include "svc/scm.h"
#include "svc/settings.h"

namespace ZRBK {

void HoldServices(Reporter& reporter, ServiceGuardHolder& holder, bool bForceStop) {
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextOpeningScm));
    InPhase(kResultServices, [&] {
        // Drops any earlier guard first. When `holder` is its only owner, that guard brings its
        // services back before the new one stops or pauses them. Otherwise the new guard would
        // find them already out of play, and the old guard would start them again when the
        // assignment replaced it.
        holder.reset();
        holder = std::make_shared<ZRBK::BackupCleverAutoStopServerServices>(bForceStop);
    });
    reporter.StepOk();
}

std::string CheckServicesControllable() try {
    // On a cluster node the run takes the server's group offline through the
    // cluster instead: no service is asked for by name.
    if (ZRSTD_StIfCluster()) return "a cluster node: the cluster takes the server's group offline; not asked";
    const std::vector<std::string> names = ZRBK::ServerServiceNames();
    int running = 0, stopped = 0, between = 0, notInstalled = 0;
    // Starts at the first name, so a failure of ConnectScm itself is reported against the first
    // service.
    std::string asking = names.front();
    try {
        auto scm = ZRSTDSVC::ConnectScm("", ZRSTDSVC::kAccessQuery | ZRSTDSVC::kAccessControl);
        for (const auto& name : names) {
            asking = name;
            try {
                switch (scm->QueryService(name)) {
                case ZRSTDSVC::ServiceState::kRunning: ++running; break;
                case ZRSTDSVC::ServiceState::kStopped: ++stopped; break;
                case ZRSTDSVC::ServiceState::kOther: ++between; break;
                }
            } catch (const ZRSTD::Error& err) {
                // Any other failure goes to the outer catch, which names the service in `asking`.
                if (!ZRBK::IsNotInstalled(err)) throw;
                ++notInstalled;
            }
        }
        // Only the nonzero counts are appended. For example, four running and one unknown service
        // give "supervisord: 5 services, 4 running, 1 not installed".
        std::string found = fmt::format("{}: {} services", scm->Manager(), names.size());
        const std::pair<int, const char*> counts[] = {
            {running, "running"}, {stopped, "stopped"}, {between, "starting, stopping or failed"},
            {notInstalled, "not installed"}};
        for (const auto& [count, what] : counts)
            if (count > 0) found += fmt::format(", {} {}", count, what);
        return found;
    } catch (const ZRSTD::Error& err) {
        ThrowLocalizedError(ZRBK::kTextServiceNotControllable, asking, err.what());
    }
} catch (...) {
    // Every failure from this function, the localized one included, leaves here with result code
    // 4.
    RethrowInPhase(kResultServices);
}

void BringServicesBack(Reporter& reporter, const ServiceGuardHolder& holder) {
    // A missing guard, or one that was already released, prints nothing: no step line is started.
    if (!holder || !holder->Held()) return;
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextStartingServices));
    holder->Release();
    // RecoveryFailed is read only after Release, which is when the guard has set it.
    reporter.ReportMessage((holder->RecoveryFailed() ? ZRBK::Text(ZRBK::kTextFailed) + " " : "OK ") +
                           reporter.ElapsedText() + "\n");
}

}  // namespace ZRBK

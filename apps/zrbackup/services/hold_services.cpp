// Taking the services out of play for a run, as every body of the flow does.
#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "services/guards.h"
#include "services/service_guard.h"

namespace ZRBK {

void HoldServices(ServiceGuardHolder& holder, bool bForceStop) {
    ReportMessage(TimeStampPrefix() + ZRBCKP::Text(ZRBCKP::kTextOpeningScm));
    {
        ResultCodeScope phase(kResultServices);
        holder.reset();
        holder = std::make_shared<AutoStopers::BackupCleverAutoStopServerServices>(bForceStop);
    }
    ReportMessage("OK " + ElapsedText() + "\n");
}

void BringServicesBack(const ServiceGuardHolder& holder) {
    if (!holder || !holder->Held()) return;
    ReportMessage(TimeStampPrefix() + ZRBCKP::Text(ZRBCKP::kTextStartingServices));
    holder->Release();
    ReportMessage((holder->RecoveryFailed() ? ZRBCKP::Text(ZRBCKP::kTextFailed) + " " : "OK ") + ElapsedText() + "\n");
}

}  // namespace ZRBK

/*
 * Keeps the restore-unfinished server flag: written as 1 before and 0 after a restore, read as
 * unfinished when nonzero (an absent flag reads 0), and used to refuse a run with an event and the
 * installation result code.
 */
#include "installation/restore_state.h"

#include <cstdint>

#include "common/messages.h"
#include "common/module.h"
#include "common/result_code.h"
#include "loc/localization.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/events.h"
#include "svc/settings.h"

namespace ZRBK {
namespace {

void SaveUnfinished(std::uint32_t value) {
    // A cluster node writes nothing, so its flag keeps whatever it held.
    if (!ZRSTD_StIfCluster()) ZRPRSS::SaveServerFlag(ZRPRSS::kRestoreUnfinishedFlag, value);
}

}  // namespace

void MarkRestoreUnfinished() { SaveUnfinished(1); }
void MarkRestoreFinished() { SaveUnfinished(0); }

bool RestoreUnfinished() { return ZRPRSS::LoadServerFlag(ZRPRSS::kRestoreUnfinishedFlag, std::uint32_t{0}) != 0; }

void RefuseUnfinishedRestore() {
    if (!RestoreUnfinished()) return;
    // The event keeps the installation's own text; the console names -rollback.
    ZRSTD::Report(ZRSTD::LocalizeString(ZRSTD::kTextReinstallAfterFailedRestore), kModule, ZRSTD::kEventRestoreFailed);
    throw LocalizedError(ZRBK::kTextUnfinishedRestore).WithResultCode(kResultInstallation);
}

}  // namespace ZRBK

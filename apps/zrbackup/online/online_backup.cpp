#include "online/online_backup.h"

#include <fmt/format.h>

#include <optional>

#include "common/messages.h"
#include "common/module.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "database/auto_dacl.h"
#include "database/process_sql.h"
#include "database/sql_server.h"
#include "phase/copy_backup_data.h"
#include "settings/srv_info.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {

SnapshotUser OpenOnlineBackup(const RunRequest& request, FlowData& flow, const CopiedPaths& folders,
                              ServiceGuardHolder& holder) {
    SnapshotUser user = GetSnapshotUser();
    CheckOneVolume(folders);
    // A volume that can have no snapshot is refused while the server runs
    // undisturbed; the data folders are never read live instead.
    CheckSnapshotPossible(folders, user);
    ZRSTD::Trace(4, kModule, "Check database");
    PrepareDb(PlaceOf(request), request.bFixUp, flow);
    SetProgress(15);
    HoldServices(holder, request.bRestore);
    SetProgress(20);
    return user;
}

void ReleaseServices(ServiceGuardHolder& holder) {
    holder->Release();
    if (holder->RecoveryFailed()) ThrowLocalizedError(43);
}

void ReportHeldTime(const ServiceGuardHolder& holder) {
    ReportMessage(TimeStampPrefix() +
                  ZRBCKP::Text(ZRBCKP::kTextServicesHeld,
                               {fmt::format("{:.3f}", std::chrono::duration<double>(holder->HeldTime()).count())}) +
                  "\n");
}

void OnlineBackup(RunRequest& request, FlowData& flow, ServiceGuardHolder& holder, const CopiedPaths& folders) {
    ZRDBG::Measure measure(kModule, "`anonymous-namespace'::OnlineBackup");
    ElapsedText(true);
    SnapshotUser user = OpenOnlineBackup(request, flow, folders, holder);

    // Taken while the services are held, like the database and the settings:
    // all three show the server at one moment.
    auto job = ProcessCreateSnapshot(folders, std::move(user));
    {
        ResultCodeScope phase(kResultDatabase);
        {
            // A database server that writes the file itself needs the
            // folder; our own dump tool runs as this process.
            std::optional<CAutoDACL> access;
            if (flow.nBackupDbType == kDbSqlServer)
                access.emplace(request.wstrBackupPath, ZRSTD::JoinPath(request.wstrBackupPath, kDbBackupFile));
            ZRSTD::Trace(4, kModule, "Process SQL database...");
            ProcessSQL(PlaceOf(request), request.bAzureFormat, flow);
        }
        SomeFastCopies(request, flow);
        BackupSrvInfoToFileApply(PlaceOf(request), flow);
    }
    ZRBACKUP::VolumeSnapshotPtr snapshot = job->Wait();

    ReleaseServices(holder);
    SetProgress(60);
    ReportMessage(TimeStampPrefix() + ZRBCKP::Text(request.bRestore ? 32 : 28) + "\n");
    CopyFromSnapshot(folders, request.bRestore, *snapshot);
    ReportHeldTime(holder);
}

}  // namespace ZRBK

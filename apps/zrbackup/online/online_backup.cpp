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

std::unique_ptr<ZRSNAP::SnapshotProvider> OpenOnlineBackup(Reporter& reporter, const OnlineRun& run, FlowData& flow,
                                                           const CopiedPaths& folders, ServiceGuardHolder& holder,
                                                           const std::function<void()>& beforeHold) {
    std::unique_ptr<ZRSNAP::SnapshotProvider> provider;
    {
        SnapshotUser user = GetSnapshotUser();
        CheckOneVolume(folders);
        provider = ChooseProvider(folders, user, run.place.sealKey);
        // Never checked (see GetSnapshotUser): not kept either.
        user.password.Wipe();
    }
    ZRSTD::Trace(4, kModule, "Check database");
    PrepareDb(reporter, run.place, run.fixUp, flow);
    // The secrets and the manifest take their keys from the password's
    // master key: its stretching takes seconds, and nothing the services
    // change goes into it.
    {
        ZRSTD::Measure measure(kModule, "DerivePasswordKey");
        run.secret.keys->Get(run.secret.password, run.secret.keys->NewParams());
    }
    if (beforeHold) beforeHold();
    reporter.SetProgress(run.points.prepared);
    CopyBeforeMoment(reporter, *provider, folders, run.place.sealKey);
    reporter.SetProgress(run.points.copiedBeforeMoment);
    HoldServices(reporter, holder, run.place.restore);
    reporter.SetProgress(run.points.servicesHeld);
    return provider;
}

void ReleaseServices(ServiceGuardHolder& holder) {
    holder->Release();
    if (holder->RecoveryFailed()) ThrowLocalizedError(ZRBK::kTextServiceRecoveryFailed);
}

void ReportHeldTime(Reporter& reporter, const ServiceGuardHolder& holder) {
    reporter.ReportMessage(
        TimeStampPrefix() +
        ZRBK::Text(ZRBK::kTextServicesHeld,
                   {fmt::format("{:.3f}", std::chrono::duration<double>(holder->HeldTime()).count())}) +
        "\n");
}

void OnlineBackup(Reporter& reporter, const OnlineRun& run, FlowData& flow, ServiceGuardHolder& holder,
                  const CopiedPaths& folders) {
    ZRSTD::Measure measure(kModule, "OnlineBackup");
    reporter.ElapsedText(true);
    auto provider = OpenOnlineBackup(reporter, run, flow, folders, holder);

    // All three show the server at one moment: the data folders, the
    // database and the settings.
    auto job = ProcessCreateSnapshot(*provider);
    InPhase(kResultDatabase, [&] {
        {
            // A database server that writes the file itself needs the
            // folder; our own dump tool runs as this process.
            std::optional<CAutoDACL> access;
            if (flow.nBackupDbType == kDbSqlServer)
                access.emplace(run.place.folder, ZRSTD::JoinPath(run.place.folder, kDbBackupFile));
            ZRSTD::Trace(4, kModule, "Process SQL database...");
            ProcessSQL(reporter, run.place, run.azureFormat, flow, run.points.databaseCopied);
        }
        SomeFastCopies(reporter, run.place, run.secret, run.secrets, flow);
        BackupSrvInfoToFileApply(run.place, flow);
    });
    job->Wait();

    ReleaseServices(holder);
    reporter.SetProgress(run.points.databaseCopied);
    CopyAfterMoment(reporter, *provider, folders, run.place.sealKey);
    ReportHeldTime(reporter, holder);
}

}  // namespace ZRBK

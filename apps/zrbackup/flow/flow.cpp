// The ordered steps of a backup or a restore.
#include "flow/flow.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "catalog/partial_backup.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "database/auto_dacl.h"
#include "database/db_access.h"
#include "database/db_info.h"
#include "database/process_sql.h"
#include "database/sql_server.h"
#include "finish/restore_finish.h"
#include "flow/cloud_run.h"
#include "flow/progress_points.h"
#include "folders/folder_list.h"
#include "fs/tree_walk.h"
#include "identity/identity.h"
#include "installation/restore_state.h"
#include "manifest/manifest.h"
#include "manifest/checked_copy.h"
#include "manifest/sealed_backup.h"
#include "manifest/sealed_output.h"
#include "online/online_backup.h"
#include "par/serialize.h"
#include "phase/copy_backup_data.h"
#include "prss/storage.h"
#include "record/flow_data.h"
#include "rollback/safety_copy.h"
#include "secrets/secret_tables.h"
#include "secrets/secrets.h"
#include "services/guards.h"
#include "services/service_guard.h"
#include "settings/srv_info.h"
#include "share/run_share.h"
#include "std/error.h"
#include "std/events.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/paths.h"
#include "std/time_text.h"
#include "std/trace.h"
#include "verify/verify_backup.h"

namespace ZRBK {
namespace {

TimeStampedFolder NewTimeStampedFolder() {
    const std::string name = ZRSTD::FormatNow("zrbackup%Y-%m-%d#%H-%M-%S", ZRSTD::TimeZone::kLocal);
    return {name, PartialName(name)};
}

std::string ParentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Backups hold the server's secrets and settings: the folders a run makes
// are for the owner only. They are made with the rights of the user who ran
// the program through sudo: that user makes no folder where the user could
// not make one alone.
void CreateBackupFolder(const std::string& path, const std::optional<ZRSTD::FsIdentity>& caller) {
    std::optional<ZRSTD::ScopedFsIdentity> as;
    if (caller) as.emplace(*caller);
    ZRSTD::CreateDirectories(path, 0700);
}


void CompareDatabaseNames(const RunInput& input, const std::string& folder) {
    auto info = ZRPAR::DeserializeFromFile(ZRSTD::JoinPath(folder, kSrvInfoFile));
    auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                 ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    const std::string installed =
        storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87")->GetString("ZRSRV_DATABASENAME");
    const std::string backedUp = info->GetString("ZRSRV_DATABASENAME");
    if (installed == backedUp) return;
    ZRSTD::Trace(4, kModule,
                 "New feature: wstrOldDbName != wstrNewDBName; existing DB name is '{}', backed up DB name is '{}'",
                 installed, backedUp);
    // Amazon S3 backups are bound to their database name.
    if (input.IsCloudRun() && input.cloudType == kCloudAmazonS3)
        ThrowLocalizedError(ZRBK::kTextDbNamesDiffer, installed, backedUp);
}


// A restore reads its checked copy until the run ends; then the copy goes
// and the run reads the backup again.
class CheckedCopyScope {
public:
    explicit CheckedCopyScope(ResolvedRun& run) : m_run(run) {}
    ~CheckedCopyScope() {
        if (m_run.checked) m_run = ReadingCopy(std::move(m_run), nullptr, {});
    }
    CheckedCopyScope(const CheckedCopyScope&) = delete;
    CheckedCopyScope& operator=(const CheckedCopyScope&) = delete;

private:
    ResolvedRun& m_run;
};

// The run names its share while the share exists.
class SharedRun {
public:
    SharedRun(ResolvedRun& run, const RunShare& share) : m_run(run) {
        m_run = WithShare(std::move(m_run), share.Folder(), share.Unc());
    }
    ~SharedRun() { m_run = WithShare(std::move(m_run), {}, {}); }
    SharedRun(const SharedRun&) = delete;
    SharedRun& operator=(const SharedRun&) = delete;

private:
    ResolvedRun& m_run;
};

// Checks and prepares the backup folder; a failure carries the phase's
// result code.
void PrepareBackupFolder(Reporter& reporter, const RunInput& input, ResolvedRun& run) try {
    const std::string folder = run.place.folder;
    const bool timeStamped = !run.finalName.empty();
    // The user who ran the program through sudo named the folder; a cloud
    // run's folder is the program's own.
    const std::optional<ZRSTD::FsIdentity> caller =
        input.IsCloudRun() ? std::nullopt : ZRSTD::InvokingUser();

    if (!input.bRestore) {
        // Written under a partial name, renamed once complete.
        if (timeStamped) RemoveAbandonedPartials(reporter, ParentOf(folder), caller);
    } else if (!input.bCertOnly) {
        // Through sudo, the user's own view first: nothing is said about a
        // folder that user cannot see.
        ZRSTD::CheckTreeReadableAs(caller, folder);
        if (!ZRSTD::IsDirectory(folder)) ThrowLocalizedError(ZRBK::kTextDirectoryMustExist, folder);
    }

    const bool exists = ZRSTD::IfExists(folder);
    if (input.bRestore && !exists) ThrowLocalizedError(ZRBK::kTextDirectoryMustExist, folder);
    if (timeStamped) {
        ZRSTD::Trace(4, kModule, "Path \"{}\" shall not exists, now trying to create new one...", folder);
        CreateBackupFolder(folder, caller);
    } else if (!exists) {
        ZRSTD::Trace(4, kModule, "Trying to create folder \"{}\"...", folder);
        CreateBackupFolder(folder, caller);
    }
    if (input.bRestore && input.bCertOnly) ZRSTD::CheckTreeReadableAs(caller, folder);
    if (input.bRestore) return;
    const std::optional<ZRSTD::FileId> claimed = ZRSTD::ClaimEmptyFolder(folder, caller);
    if (!claimed) {
        ZRSTD::Trace(4, kModule, "Destination folder is not empty.");
        // Not recorded as created: a failed run must leave it and its contents alone.
        throw LocalizedError(ZRBK::kTextFolderNotEmpty, folder).WithResultCode(kResultFolderNotEmpty);
    }
    const CreatedFolder created{folder, *claimed};
    run = WithCreatedFolder(std::move(run), created, nullptr);
    if (timeStamped) run = WithCreatedFolder(std::move(run), created, HoldPartialFolder(folder, *claimed));
} catch (...) {
    RethrowInPhase(kResultPaths);
}

// A backup's last steps in a folder: its manifest, then its final name.
void CompleteBackupFolder(Reporter& reporter, const RunInput& input, ResolvedRun& run) {
    FinishBackupFolder(reporter, run.Place(), run.secret, input.SealsBackup(), input.IsCloudRun(), run.created.id);
    if (run.finalName.empty()) return;
    const std::string finalPath = PublishBackup(run.place.folder, run.finalName);
    run = Published(std::move(run), finalPath);
}

// The offline part: services held, settings phase, database. A restore
// checks everything and makes its safety copy before its first write.
void NotOnlineProcess(Reporter& reporter, const RunInput& input, ResolvedRun& run, FlowData& flow,
                      const CopiedPaths& folders, ServiceGuardHolder& holder, std::optional<SafetyCopy>& safety) {
    ZRSTD::Measure measure(kModule, "NotOnlineProcess");
    reporter.ElapsedText(true);
    ZRSTD::Trace(4, kModule, "Check database");
    PrepareDb(reporter, run.Place(), input.bFixUp, flow);
    reporter.SetProgress(points::kDatabaseChecked);

    ZRSTD::Trace(4, kModule, "Turn off service");
    HoldServices(reporter, holder, input.bRestore);
    reporter.SetProgress(points::kServicesHeld);

    if (input.IsCloudRun()) {
        InPhase(kResultDatabase, [&] { CloudTransfer(reporter, input, run, flow, folders, safety); });
        return;
    }
    const BackupPlace place = run.Place();
    const SecretsOptions secrets = SecretsOptionsOf(input, run);
    if (input.bRestore) CheckRestoreAndSaveInstallation(reporter, place, run.secret, secrets, flow, folders, safety);
    InPhase(kResultDatabase, [&] {
        CopyBackupData(reporter, place, run.secret, secrets, flow, folders, points::kSettingsCopied, true);
        ZRSTD::Trace(4, kModule, "Run not-cloud ProcessSQL");
        {
            // The database server writes or reads the folder itself; one on
            // another computer, or one that passes the file through the run's
            // share, reaches it with rights of its own.
            std::optional<CAutoDACL> access;
            if (DbServerWorksInFolder(place, flow))
                access.emplace(place.folder, ZRSTD::JoinPath(place.folder, kDbBackupFile));
            ZRSTD::Trace(4, kModule, "Process SQL database...");
            ProcessSQL(reporter, place, input.bAzureFormat, flow, points::kDatabaseCopied);
            reporter.SetProgress(points::kDatabaseCopied);
        }
        if (input.bRestore) SetupDbAccessAfterRestore(flow);
    });
}

// A restore that failed after its first write puts the safety copy back,
// with the services still held. Nothing of the rollback escapes: the caller
// raises the original failure, with its result code, once it is done.
void RollBackFailedRestore(Reporter& reporter, SafetyCopy& safety) noexcept {
    try {
        safety.RollBack(reporter);
        MarkRestoreFinished();
        reporter.ReportMessage(ZRBK::Text(ZRBK::kTextRolledBack) + "\n", true);
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(1, err, kModule, "RollBackFailedRestore");
        const std::string why = ZRSTD::IsErrorLocalized(err) ? ZRSTD::LocFormatErrorString(err) : err.what();
        reporter.ReportMessage(ZRBK::Text(ZRBK::kTextRollbackFailed, {why}) + "\n", true);
        // Whatever came back, the installation is not whole: the server
        // must keep refusing to run a backup or restore over it.
        try {
            MarkRestoreUnfinished();
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, kModule, "RollBackFailedRestore");
        }
    }
}

void RunFullFlow(Reporter& reporter, const RunInput& input, const std::string& workFolder, ResolvedRun& run,
                 ServiceGuardHolder& holder, std::optional<SafetyCopy>& safety) {
    holder.reset();
    RefuseUnfinishedRestore();
    reporter.SetProgress(points::kStarted);
    run = ResolveRun(input, workFolder, NewTimeStampedFolder());
    RefuseUnsealableBackup(input, run.secret.password);
    // Everything a restore reads is checked before the services are touched;
    // a cloud restore checks the backup once it is down, and the storage now.
    if (!input.bRestore || !input.IsCloudRun()) CheckPaths(reporter, input, run);
    if (input.IsCloudRun()) CheckCloudStorage(StorageOf(input));
    // A sealed backup seals each file as it is written: the key comes first.
    if (input.SealsBackup()) run = WithSealKey(std::move(run), BackupSealingKey(run.secret.password, *run.secret.keys));
    const ZRBK::RunShare share(run.Place(), input.IsCloudRun(), input.bAzureFormat);
    const SharedRun shared(run, share);

    FlowData flow;
    auto storage = OpenSettingsStorage(flow);
    if (!input.bRestore) {
        reporter.StepStarted(ZRBK::Text(ZRBK::kTextPreparing));
        BackupSrvInfoToFilePrepare(run.Place(), flow);
        GetDatabaseInfo(run.Place(), flow, *storage);
        reporter.StepOk();
        CheckSettingsStorageCorruption(reporter, run.Place(), flow);
    }
    reporter.SetProgress(points::kPrepared);
    CopiedPaths folders = GetCopiedPathsVector(run.Place(), *storage);
    // The checked copy is the run's own and goes when the run ends: its
    // files move into the installation instead of being written a second
    // time.
    if (run.checked)
        for (auto& folder : folders) folder.moveFiles = true;
    RemoveStaleSnapshots(folders);
    if (!input.bRestore && input.bOnline && input.IsCloudRun())
        OnlineCloudBackup(reporter, input, run, flow, holder, folders);
    else if (!input.bRestore && input.bOnline)
        OnlineBackup(reporter, OnlineRunOf(input, run), flow, holder, folders);
    else
        NotOnlineProcess(reporter, input, run, flow, folders, holder, safety);
    reporter.SetProgress(points::kBodyDone);
    if (input.bRestore) FinalRestoreServerFlags(run.Place(), flow);
    // A cloud backup's manifest went up with it.
    else if (!input.IsCloudRun()) CompleteBackupFolder(reporter, input, run);
    reporter.SetProgress(points::kDone);
    WriteFoc(run.Place());
    if (input.bRestore) MarkRestoreFinished();
}

// The last line of a run that succeeded; nothing of the run follows it
// but its result file and the removal of older backups, which say so.
void ReportSuccess(Reporter& reporter) {
    reporter.ReportMessage("\n" + TimeStampPrefix() + ZRBK::Text(ZRBK::kTextCompleted) + "\n\n");
}

}  // namespace

void RefuseUnsealableBackup(const RunInput& input, const ZRSTD::SecureString& password) {
    // A cloud backup is sealed whatever the command line says, under the
    // default password too (with a warning): users run them without one.
    if (!input.bSeal || input.bRestore || input.IsCloudRun()) return;
    // What the command line asked for, not a phase of the run.
    if (password == DefaultPassword())
        throw LocalizedError(ZRBK::kTextSealNeedsPassword).WithResultCode(kResultCommandLine);
}

void CheckPaths(Reporter& reporter, const RunInput& input, ResolvedRun& run) {
    ZRSTD::Measure measure(kModule, "CheckPaths");
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextCheckingPaths));
    PrepareBackupFolder(reporter, input, run);
    reporter.StepOk();
    if (!input.bRestore) return;
    // Nothing of the backup is read before its manifest vouches for it, and
    // what the restore writes into the installation's folders comes from the
    // copy the check made.
    VerifyRun verify = VerifyRunOf(input, run.place.folder);
    verify.checkedCopy = true;
    if (auto copy = CheckBackupBeforeRestore(reporter, verify, run.secret)) {
        const std::string folder = copy->Path();
        run = ReadingCopy(std::move(run), std::move(copy), folder);
    }
    if (input.bCertOnly) return;
    InPhase(kResultPaths, [&] { CompareDatabaseNames(input, run.Place().folder); });
}

void ProcessAll(Reporter& reporter, const RunInput& input, const std::string& workFolder, ResolvedRun& run,
                ServiceGuardHolder& holder) {
    ZRSTD::Measure measure(kModule, "ProcessAll", 1);
    std::optional<SafetyCopy> safety;
    const CheckedCopyScope checked(run);
    try {
        RunFullFlow(reporter, input, workFolder, run, holder, safety);
    } catch (...) {
        // The front end shows the "FAILED" line once; the flow only traces.
        ZRSTD::SayCurrentFailure(1, kModule, "ProcessAll");
        if (safety) RollBackFailedRestore(reporter, *safety);
        throw;
    }
    // Removing an older safety copy takes as long as the copy is large: the
    // services come back first. Both are said before the run's last line.
    BringServicesBack(reporter, holder);
    if (safety) PruneSafetyCopies(reporter);
    // The driver fails the run when a service did not come back.
    if (!holder || !holder->RecoveryFailed()) ReportSuccess(reporter);
}

void ProcessCert(Reporter& reporter, const RunInput& input, const std::string& workFolder, ResolvedRun& run) {
    ZRSTD::Measure measure(kModule, "ProcessCert");
    reporter.SetProgress(points::kCertStarting);
    reporter.SetProgress(points::kCertStarted);
    run = ResolveRun(input, workFolder, NewTimeStampedFolder());
    RefuseUnsealableBackup(input, run.secret.password);
    const CheckedCopyScope checked(run);
    CheckPaths(reporter, input, run);
    ServiceGuardHolder stopGuard;
    std::optional<SafetyCopy> safety;
    try {
        if (input.bRestore) {
            reporter.SetProgress(points::kCertServicesHeld);
            reporter.StepStarted(ZRBK::Text(ZRBK::kTextOpeningScm));
            InPhase(kResultServices, [&] {
                ZRSTD::Report(ZRSTD::LocalizeString(ZRSTD::kTextRestoringCertificate), kModule,
                              ZRSTD::kEventRestoreStarted);
                stopGuard = std::make_shared<ZRBK::BackupAutoStopServerServices>();
            });
            reporter.StepOk();
            safety.emplace(SafetyCopy::Make(reporter, {{CertFolder()}}, nullptr));
        }
        reporter.SetProgress(points::kCertSecrets);
        ProcessSecrets(reporter, run.Place(), run.secret, SecretsOptionsOf(input, run), kSecretsNormal);
        WriteFoc(run.Place());
        if (!input.bRestore) CompleteBackupFolder(reporter, input, run);
        reporter.SetProgress(points::kCertSecretsDone);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "ProcessCert");
        if (safety) RollBackFailedRestore(reporter, *safety);
        throw;
    }
    BringServicesBack(reporter, stopGuard);
    if (safety) PruneSafetyCopies(reporter);
    reporter.SetProgress(points::kCertDone);
    if (!stopGuard || !stopGuard->RecoveryFailed()) reporter.ReportMessage(ZRBK::Text(ZRBK::kTextCompleted) + "\n");
}

SecretsOptions SecretsOptionsOf(const RunInput& input, const ResolvedRun& run) {
    return {input.bCertOnly, input.SealsBackup(),
            input.IsCloudRun() ? input.wstrS3StorageName + ":" + run.cloudPath : std::string()};
}

VerifyRun VerifyRunOf(const RunInput& input, const std::string& folder) {
    return {folder, input.bCertOnly, input.bAllowUnsigned};
}

OnlineRun OnlineRunOf(const RunInput& input, const ResolvedRun& run) {
    return {run.Place(), run.secret, SecretsOptionsOf(input, run), input.bFixUp, input.bAzureFormat, points::kOnline};
}

}  // namespace ZRBK

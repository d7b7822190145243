// The ordered steps of a backup or a restore.
#include "flow/flow.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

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
#include "folders/folder_list.h"
#include "fs/tree_walk.h"
#include "identity/identity.h"
#include "installation/restore_state.h"
#include "manifest/manifest.h"
#include "manifest/sealed_backup.h"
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

void ReportStep(int message) { ReportMessage(TimeStampPrefix() + ZRBK::Text(message)); }
void ReportOk() { ReportMessage("OK " + ElapsedText() + "\n"); }

std::string TimeStampedName() { return ZRSTD::FormatNow("zrbackup%Y-%m-%d#%H-%M-%S", ZRSTD::TimeZone::kLocal); }

// Backups hold the server's secrets and settings: the folders a run makes
// are for the owner only. They are made with the rights of the user who ran
// the program through sudo: that user makes no folder where the user could
// not make one alone.
void CreateBackupFolder(const std::string& path, const std::optional<ZRSTD::FsIdentity>& caller) {
    std::optional<ZRSTD::ScopedFsIdentity> as;
    if (caller) as.emplace(*caller);
    ZRSTD::CreateDirectories(path, 0700);
}


void CompareDatabaseNames(const RunRequest& request) {
    auto info = ZRPAR::DeserializeFromFile(ZRSTD::JoinPath(request.wstrBackupPath, kSrvInfoFile));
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
    if (request.IsCloudRun() && request.cloudType == kCloudAmazonS3)
        ThrowLocalizedError(ZRBK::kTextDbNamesDiffer, installed, backedUp);
}


// A restore of a sealed backup reads its plain copy until the run ends;
// then the copy goes and the run names the backup again.
class UnsealedCopyScope {
public:
    explicit UnsealedCopyScope(RunRequest& request) : m_request(request) {}
    ~UnsealedCopyScope() {
        if (!m_request.pUnsealed) return;
        m_request.pUnsealed.reset();
        m_request.wstrBackupPath = m_request.wstrSealedBackupPath;
    }
    UnsealedCopyScope(const UnsealedCopyScope&) = delete;
    UnsealedCopyScope& operator=(const UnsealedCopyScope&) = delete;

private:
    RunRequest& m_request;
};

// Checks and prepares the backup folder; the phase's result code stays
// behind when it fails.
void PrepareBackupFolder(RunRequest& request) {
    ResultCodeScope phase(kResultPaths);
    if (!request.bPathExpanded) request.wstrBackupPath = ExpandEnvironmentStrings(request.wstrBackupPath);
    // The user who ran the program through sudo named the folder; a cloud
    // run's folder is the program's own.
    const std::optional<ZRSTD::FsIdentity> caller =
        request.IsCloudRun() ? std::nullopt : ZRSTD::InvokingUser();

    if (!request.bRestore) {
        if (request.bUseTs) {
            const std::string name = TimeStampedName();
            if (request.IsCloudRun()) {
                request.wstrS3StoragePath = name;
            } else {
                // Written under a partial name, renamed once complete.
                RemoveAbandonedPartials(request.wstrBackupPath, caller);
                request.wstrFinalName = name;
                request.wstrBackupPath = ZRSTD::JoinPath(request.wstrBackupPath, PartialName(name));
                if (!request.wstrLinuxBackupPath.empty())
                    request.wstrLinuxBackupPath = ZRSTD::JoinPath(request.wstrLinuxBackupPath, PartialName(name));
                request.bTimeStampedFolder = true;
                request.wstrCreatedFolder = request.wstrBackupPath;
            }
        }
    } else if (!request.bCertOnly) {
        // Through sudo, the user's own view first: nothing is said about a
        // folder that user cannot see.
        ZRSTD::CheckTreeReadableAs(caller, request.wstrBackupPath);
        if (!ZRSTD::IsDirectory(request.wstrBackupPath))
            ThrowLocalizedError(ZRBK::kTextDirectoryMustExist, request.wstrBackupPath);
    }

    const bool exists = ZRSTD::IfExists(request.wstrBackupPath);
    if (request.bRestore && !exists) ThrowLocalizedError(ZRBK::kTextDirectoryMustExist, request.wstrBackupPath);
    if (request.bTimeStampedFolder) {
        ZRSTD::Trace(4, kModule, "Path \"{}\" shall not exists, now trying to create new one...",
                     request.wstrBackupPath);
        CreateBackupFolder(request.wstrBackupPath, caller);
    } else if (!exists) {
        ZRSTD::Trace(4, kModule, "Trying to create folder \"{}\"...", request.wstrBackupPath);
        CreateBackupFolder(request.wstrBackupPath, caller);
    }
    if (request.bRestore && request.bCertOnly) ZRSTD::CheckTreeReadableAs(caller, request.wstrBackupPath);
    if (!request.bRestore) {
        const std::optional<ZRSTD::FileId> claimed = ZRSTD::ClaimEmptyFolder(request.wstrBackupPath, caller);
        if (!claimed) {
            ZRSTD::Trace(4, kModule, "Destination folder is not empty.");
            ZRBK_SetResultCode(kResultFolderNotEmpty);
            // Not recorded as created: a failed run must leave it and its contents alone.
            request.wstrCreatedFolder.clear();
            ThrowLocalizedError(ZRBK::kTextFolderNotEmpty, request.wstrBackupPath);
        }
        request.wstrCreatedFolder = request.wstrBackupPath;
        request.createdFolderId = *claimed;
        if (!request.wstrFinalName.empty()) HoldPartialFolder(request, request.wstrBackupPath, *claimed);
    }
}

// The offline part: services held, settings phase, database. A restore
// checks everything and makes its safety copy before its first write.
void NotOnlineProcess(RunRequest& request, FlowData& flow, const CopiedPaths& folders, ServiceGuardHolder& holder,
                      std::optional<SafetyCopy>& safety) {
    ZRSTD::Measure measure(kModule, "NotOnlineProcess");
    ElapsedText(true);
    ZRSTD::Trace(4, kModule, "Check database");
    PrepareDb(PlaceOf(request), request.bFixUp, flow);
    SetProgress(10);

    ZRSTD::Trace(4, kModule, "Turn off service");
    HoldServices(holder, request.bRestore);
    SetProgress(20);

    if (request.IsCloudRun()) {
        ResultCodeScope phase(kResultDatabase);
        CloudTransfer(request, flow, folders, safety);
        return;
    }
    if (request.bRestore) CheckRestoreAndSaveInstallation(request, flow, folders, safety);
    ResultCodeScope phase(kResultDatabase);
    CopyBackupData(request, flow, folders, 40, true);
    ZRSTD::Trace(4, kModule, "Run not-cloud ProcessSQL");
    {
        // The database server writes or reads the folder itself; one on
        // another computer, or one that passes the file through the run's
        // share, reaches it with rights of its own.
        std::optional<CAutoDACL> access;
        if (DbServerWorksInFolder(PlaceOf(request), flow))
            access.emplace(request.wstrBackupPath, ZRSTD::JoinPath(request.wstrBackupPath, kDbBackupFile));
        ZRSTD::Trace(4, kModule, "Process SQL database...");
        ProcessSQL(PlaceOf(request), request.bAzureFormat, flow, 80);
        SetProgress(80);
    }
    if (request.bRestore) SetupDbAccessAfterRestore(flow);
}

// A restore that failed after its first write puts the safety copy back,
// with the services still held. The run's result code and error stay those
// of the original failure.
void RollBackFailedRestore(SafetyCopy& safety) noexcept {
    const int resultCode = GetResultCode();
    try {
        safety.RollBack();
        MarkRestoreFinished();
        ReportMessage(ZRBK::Text(ZRBK::kTextRolledBack) + "\n", true);
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(1, err, kModule, "RollBackFailedRestore");
        const std::string why = ZRSTD::IsErrorLocalized(err) ? ZRSTD::LocFormatErrorString(err) : err.what();
        ReportMessage(ZRBK::Text(ZRBK::kTextRollbackFailed, {why}) + "\n", true);
        // Whatever came back, the installation is not whole: the server
        // must keep refusing to run a backup or restore over it.
        try {
            MarkRestoreUnfinished();
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, kModule, "RollBackFailedRestore");
        }
    }
    ZRBK_SetResultCode(resultCode);
}

void RunFullFlow(RunRequest& request, ServiceGuardHolder& holder, std::optional<SafetyCopy>& safety) {
    holder.reset();
    RefuseUnfinishedRestore();
    SetProgress(1);
    request.wstrSaveCertPswd = SettlePassword(std::move(request.wstrSaveCertPswd));
    RefuseUnsealableBackup(request);
    // Everything a restore reads is checked before the services are touched;
    // a cloud restore checks the backup once it is down, and the storage now.
    if (!request.bRestore || !request.IsCloudRun()) CheckPaths(request);
    if (request.IsCloudRun()) CheckCloudStorage(request);
    ZRBK::RunShare share(request);

    FlowData flow;
    auto storage = OpenSettingsStorage(flow);
    if (!request.bRestore) {
        ReportStep(ZRBK::kTextPreparing);
        BackupSrvInfoToFilePrepare(PlaceOf(request), flow);
        GetDatabaseInfo(PlaceOf(request), flow, *storage);
        ReportOk();
        CheckSettingsStorageCorruption(PlaceOf(request), flow);
    }
    SetProgress(5);
    CopiedPaths folders = GetCopiedPathsVector(PlaceOf(request), *storage);
    // A sealed backup's checked copy is the run's own and goes when the run
    // ends: its files move into the installation instead of being written
    // a second time.
    if (request.pUnsealed)
        for (auto& folder : folders) folder.moveFiles = true;
    RemoveStaleSnapshots(folders);
    if (!request.bRestore && request.bOnline && request.IsCloudRun())
        OnlineCloudBackup(request, flow, holder, folders);
    else if (!request.bRestore && request.bOnline)
        OnlineBackup(request, flow, holder, folders);
    else
        NotOnlineProcess(request, flow, folders, holder, safety);
    SetProgress(97);
    if (request.bRestore) FinalRestoreServerFlags(PlaceOf(request), flow);
    // A cloud backup's manifest went up with it.
    else if (!request.IsCloudRun()) {
        FinishBackupFolder(request);
        PublishBackup(request);
    }
    SetProgress(100);
    WriteFoc(PlaceOf(request));
    if (request.bRestore) MarkRestoreFinished();
}

// The last line of a run that succeeded; nothing of the run follows it
// but its result file and the removal of older backups, which say so.
void ReportSuccess() { ReportMessage("\n" + TimeStampPrefix() + ZRBK::Text(ZRBK::kTextCompleted) + "\n\n"); }

}  // namespace

void RefuseUnsealableBackup(const RunRequest& request) {
    // A cloud backup is sealed whatever the command line says, under the
    // default password too (with a warning): users run them without one.
    if (!request.bSeal || request.bRestore || request.IsCloudRun()) return;
    // What the command line asked for, not a phase of the run.
    if (request.wstrSaveCertPswd == DefaultPassword()) {
        ZRBK_SetResultCode(kResultCommandLine);
        ThrowLocalizedError(ZRBK::kTextSealNeedsPassword);
    }
}

void CheckPaths(RunRequest& request) {
    ZRSTD::Measure measure(kModule, "CheckPaths");
    ReportStep(ZRBK::kTextCheckingPaths);
    PrepareBackupFolder(request);
    ReportOk();
    request.bPathsChecked = true;
    if (!request.bRestore) return;
    // Nothing of the backup is read before its manifest vouches for it.
    if (auto copy = CheckBackupBeforeRestore(request)) {
        request.wstrSealedBackupPath = request.wstrBackupPath;
        request.wstrBackupPath = copy->Path();
        request.pUnsealed = std::move(copy);
    }
    if (request.bCertOnly) return;
    ResultCodeScope phase(kResultPaths);
    CompareDatabaseNames(request);
}

void ProcessAll(RunRequest& request, ServiceGuardHolder& holder) {
    ZRSTD::Measure measure(kModule, "ProcessAll", 1);
    std::optional<SafetyCopy> safety;
    UnsealedCopyScope unsealed(request);
    try {
        RunFullFlow(request, holder, safety);
    } catch (...) {
        // The front end shows the "FAILED" line once; the flow only traces.
        ZRSTD::SayCurrentFailure(1, kModule, "ProcessAll");
        if (safety) RollBackFailedRestore(*safety);
        throw;
    }
    // Removing an older safety copy takes as long as the copy is large: the
    // services come back first. Both are said before the run's last line.
    BringServicesBack(holder);
    if (safety) PruneSafetyCopies();
    // The driver fails the run when a service did not come back.
    if (!holder || !holder->RecoveryFailed()) ReportSuccess();
}

void ProcessCert(RunRequest& request) {
    ZRSTD::Measure measure(kModule, "ProcessCert");
    SetProgress(0);
    SetProgress(1);
    request.wstrSaveCertPswd = SettlePassword(std::move(request.wstrSaveCertPswd));
    RefuseUnsealableBackup(request);
    UnsealedCopyScope unsealed(request);
    CheckPaths(request);
    ServiceGuardHolder stopGuard;
    std::optional<SafetyCopy> safety;
    try {
        if (request.bRestore) {
            SetProgress(10);
            ReportStep(ZRBK::kTextOpeningScm);
            {
                ResultCodeScope phase(kResultServices);
                ZRSTD::Report(ZRSTD::LocalizeString(ZRSTD::kTextRestoringCertificate), kModule,
                              ZRSTD::kEventRestoreStarted);
                stopGuard = std::make_shared<ZRBK::BackupAutoStopServerServices>();
            }
            ReportOk();
            safety.emplace(SafetyCopy::Make({{CertFolder()}}, nullptr));
        }
        SetProgress(60);
        ProcessSecrets(request, kSecretsNormal);
        WriteFoc(PlaceOf(request));
        if (!request.bRestore) {
            FinishBackupFolder(request);
            PublishBackup(request);
        }
        SetProgress(90);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "ProcessCert");
        if (safety) RollBackFailedRestore(*safety);
        throw;
    }
    BringServicesBack(stopGuard);
    if (safety) PruneSafetyCopies();
    SetProgress(100);
    if (!stopGuard || !stopGuard->RecoveryFailed()) ReportMessage(ZRBK::Text(ZRBK::kTextCompleted) + "\n");
}

}  // namespace ZRBK

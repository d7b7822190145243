#include "phase/copy_backup_data.h"

#include "common/messages.h"
#include "folders/copy_folder.h"
#include "folders/task_storages.h"
#include "common/progress.h"
#include "database/db_info.h"
#include "fs/tree_walk.h"
#include "identity/identity.h"
#include "installation/restore_state.h"
#include "manifest/manifest.h"
#include "manifest/sealed_backup.h"
#include "prss/storage.h"
#include "secrets/secret_tables.h"
#include "secrets/secrets.h"
#include "settings/sections.h"
#include "settings/srv_info.h"
#include "std/fs_identity.h"
#include "std/trace.h"

namespace ZRBK {

void SomeFastCopies(RunRequest& request, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "SomeFastCopies");
    CopyTaskStorages(PlaceOf(request));
    if (!request.wstrSaveCertPswd.empty()) ProcessSecrets(request, kSecretsNormal);
    ProcessSpl(PlaceOf(request), flow);
    ProcessServerIdAndHostId(PlaceOf(request), flow);
    ProcessSections(PlaceOf(request), flow);
}

void CheckRestoreBeforeWriting(RunRequest& request, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "CheckRestoreBeforeWriting");
    ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextRestoringSettings) + "\n");
    RestoreSrvInfoFromFilePrepare(PlaceOf(request), flow);
    RestoreSrvInfoFromFileApply(PlaceOf(request), flow);
    auto storage = OpenSettingsStorage(flow);
    // A wrong password stops the restore here, before anything is written.
    if (!request.wstrSaveCertPswd.empty()) ProcessSecrets(request, kSecretsCheckOnly);
    GetDatabaseInfo(PlaceOf(request), flow, *storage);
}

namespace {

// Every place a restore writes besides the settings folder; the data
// folders it deletes before writing are replaced whole, the others get the
// backup's folder copied over them (nothing for a folder only made).
std::vector<SavedPlace> RestoreTargets(const CopiedPaths& folders) {
    std::vector<SavedPlace> targets;
    for (const auto& path : TaskStoragePaths()) targets.push_back({path});
    for (const auto& folder : folders) {
        if (folder.kind == kCopyReplace) targets.push_back({folder.wstrDestination, true});
        else targets.push_back({folder.wstrDestination, false, folder.kind == kCopyMerge ? folder.wstrSource : ""});
    }
    targets.push_back({CertFolder()});
    targets.push_back({WorkingStoragesFolder()});
    return targets;
}

}  // namespace

void CheckRestoreAndSaveInstallation(RunRequest& request, FlowData& flow, const CopiedPaths& folders,
                                     std::optional<SafetyCopy>& safety) {
    CheckRestoreBeforeWriting(request, flow);
    safety.emplace(SafetyCopy::Make(RestoreTargets(folders), &flow));
}

void FinishBackupFolder(const RunRequest& request) {
    ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextWritingManifest));
    // The secrets are sealed under the password already, in a form that
    // tells a wrong password from a damaged file.
    SealedFiles sealed;
    const bool seal = request.SealsBackup();
    if (seal) sealed = SealBackupFolder(request.wstrBackupPath, request.wstrSaveCertPswd, *request.pRunKeys, {kCertInfoFile});
    WriteManifest(request.wstrBackupPath, request.wstrSaveCertPswd, *request.pRunKeys, seal ? &sealed : nullptr);
    // Root's while it filled, so that nobody could change what went in; the
    // user who ran the backup through sudo gets the whole backup, so that
    // the user can verify, restore, move or delete it.
    if (const auto caller = request.IsCloudRun() ? std::nullopt : ZRSTD::InvokingUser())
        ZRSTD::GiveTreeTo(request.wstrBackupPath, request.createdFolderId, *caller);
    ReportMessage("OK " + ElapsedText() + "\n");
}

void CopyBackupData(RunRequest& request, FlowData& flow, const CopiedPaths& folders, int percent, bool copySections) {
    ZRSTD::Measure measure("ZRBACKUP", "CopyBackupData");
    if (request.bRestore) {
        MarkRestoreUnfinished();
    } else {
        ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextBackingUpSettings) + "\n");
    }
    CopyFolders(folders, request.bRestore, percent, request.pSealKey);
    if (copySections) SomeFastCopies(request, flow);
    if (!request.bRestore) BackupSrvInfoToFileApply(PlaceOf(request), flow);
    SetProgress(percent);
}

}  // namespace ZRBK

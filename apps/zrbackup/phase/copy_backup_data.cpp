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

void SomeFastCopies(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                    const SecretsOptions& options, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "SomeFastCopies");
    CopyTaskStorages(place);
    if (!secret.password.empty()) ProcessSecrets(reporter, place, secret, options, kSecretsNormal);
    ProcessSpl(place, flow);
    ProcessServerIdAndHostId(place, flow);
    ProcessSections(place, flow);
}

void CheckRestoreBeforeWriting(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                               const SecretsOptions& options, FlowData& flow) {
    ZRSTD::Measure measure("ZRBACKUP", "CheckRestoreBeforeWriting");
    reporter.ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextRestoringSettings) + "\n");
    RestoreSrvInfoFromFilePrepare(place, flow);
    RestoreSrvInfoFromFileApply(place, flow);
    auto storage = OpenSettingsStorage(flow);
    // A wrong password stops the restore here, before anything is written.
    if (!secret.password.empty()) ProcessSecrets(reporter, place, secret, options, kSecretsCheckOnly);
    GetDatabaseInfo(place, flow, *storage);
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

void CheckRestoreAndSaveInstallation(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                                     const SecretsOptions& options, FlowData& flow, const CopiedPaths& folders,
                                     std::optional<SafetyCopy>& safety) {
    CheckRestoreBeforeWriting(reporter, place, secret, options, flow);
    safety.emplace(SafetyCopy::Make(reporter, RestoreTargets(folders), &flow));
}

void FinishBackupFolder(Reporter& reporter, const BackupPlace& place, const RunSecret& secret, bool seal, bool cloud,
                        const ZRSTD::FileId& created) {
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextWritingManifest));
    // The secrets are sealed under the password already, in a form that
    // tells a wrong password from a damaged file.
    SealedFiles sealed;
    if (seal) sealed = SealBackupFolder(place.folder, secret.password, *secret.keys, {kCertInfoFile});
    WriteManifest(place.folder, secret.password, *secret.keys, seal ? &sealed : nullptr);
    // Root's while it filled, so that nobody could change what went in; the
    // user who ran the backup through sudo gets the whole backup, so that
    // the user can verify, restore, move or delete it.
    if (const auto caller = cloud ? std::nullopt : ZRSTD::InvokingUser())
        ZRSTD::GiveTreeTo(place.folder, created, *caller);
    reporter.StepOk();
}

void CopyBackupData(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                    const SecretsOptions& options, FlowData& flow, const CopiedPaths& folders, int percent,
                    bool copySections) {
    ZRSTD::Measure measure("ZRBACKUP", "CopyBackupData");
    if (place.restore) {
        MarkRestoreUnfinished();
    } else {
        reporter.ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextBackingUpSettings) + "\n");
    }
    CopyFolders(reporter, folders, place.restore, percent, place.sealKey);
    if (copySections) SomeFastCopies(reporter, place, secret, options, flow);
    if (!place.restore) BackupSrvInfoToFileApply(place, flow);
    reporter.SetProgress(percent);
}

}  // namespace ZRBK

// The settings phase of a run: server-info file, data folders, secrets,
// identity and settings sections, in that order; what a restore does before
// it, and what a backup does after everything else.
#pragma once

#include <optional>

#include "record/flow_data.h"
#include "folders/folder_list.h"
#include "request/resolved_run.h"
#include "rollback/safety_copy.h"
#include "secrets/secrets.h"

namespace ZRBK {

// The steps read the run's place, its password and what the secrets need
// to know of it, and report to the run's reporter.

// Restore: reads and checks "srvinfo.dat" (versions, modes), the password
// and the database facts, writing nothing.
void CheckRestoreBeforeWriting(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                               const SecretsOptions& options, FlowData& flow);

// Restore: CheckRestoreBeforeWriting, then the safety copy of every place
// the restore writes, before its first write.
void CheckRestoreAndSaveInstallation(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                                     const SecretsOptions& options, FlowData& flow, const CopiedPaths& folders,
                                     std::optional<SafetyCopy>& safety);

// Backup: copies everything into the backup folder. Restore (after
// CheckRestoreAndSaveInstallation): marks the restore as unfinished
// (MarkRestoreUnfinished) and writes everything back. The run's percentage
// moves toward `percent` with the data folders and is `percent` when done.
void CopyBackupData(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                    const SecretsOptions& options, FlowData& flow, const CopiedPaths& folders, int percent,
                    bool copySections);

// The last step of every backup, once the folder holds everything: its
// manifest (`seal`: the files sealed first). A folder backup (not `cloud`)
// then goes to the user who ran it through sudo, if the folder is still
// `created`.
void FinishBackupFolder(Reporter& reporter, const BackupPlace& place, const RunSecret& secret, bool seal, bool cloud,
                        const ZRSTD::FileId& created);

// Task storages, secrets, security policy and identity, then the sections.
void SomeFastCopies(Reporter& reporter, const BackupPlace& place, const RunSecret& secret,
                    const SecretsOptions& options, FlowData& flow);

}  // namespace ZRBK

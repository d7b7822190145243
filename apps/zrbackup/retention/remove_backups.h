// The removal of old backups: a scheduled backup that writes every run into
// a new time-stamped folder keeps the newest few and deletes the older ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/backup_list.h"  // IsBackupName
#include "common/progress.h"
#include "request/resolved_run.h"

namespace ZRBK {

// What the removal reads of the run that has just finished.
struct RetentionRun {
    bool restore = false;
    bool timeStamped = false;  // the backup went into a new time-stamped folder
    bool certOnly = false;
    std::int32_t limit = 0;    // time-stamped backups to keep
    std::string folder;        // this run's backup folder, under its final name
    std::optional<CloudStorage> cloud;  // a cloud run's storage
    std::string cloudPath;     // and this run's backup folder in it
};

// Whether the backup of that name is signed under the run's password;
// deletes the backup of that name.
using BackupTest = std::function<bool(const std::string& name)>;
using BackupDelete = std::function<void(const std::string& name)>;

// How many older folders whose manifest does not verify the removal looks
// past before it stops: each check costs a key derivation.
inline constexpr int kMaxUnverifiedChecks = 16;

// The removal over one listing (the folders beside this run's folder, or
// the names of a cloud storage). The names of backups are sorted so that
// the oldest comes first (a name without the prefix sorts before every
// prefixed one). This run's backup `own` is always kept and counts as the
// first of the `nBackupsLimit` kept (compared as unsigned 32-bit numbers,
// so a negative limit keeps all); nothing newer than it is touched. Going
// back from it, a backup counts as kept only when `isSigned` (its manifest
// verifies under the run's password); one that does not (unsigned, made
// with another password, unfinished, planted) is not counted and stays
// while the count is short. Once the count is full, every older backup is
// deleted, oldest first, by `remove` (which reports what it deletes). A
// failure to delete one is traced and the next one is still deleted. When
// `own` is not in the listing, or more than kMaxUnverifiedChecks folders
// fail the check before the count is full, nothing is deleted.
void RemoveSurplusBackups(const std::vector<std::string>& names, const std::string& own, std::int32_t nBackupsLimit,
                          const BackupDelete& remove, const BackupTest& isSigned);

// At the end of a successful run: nothing for a restore, a run without a
// time-stamped folder, a certificate-only run or a limit of 0; otherwise
// the removal over the folders of the parent of this run's folder (only
// real folders: files and links of a matching name stay), or, in a cloud
// run, over the folders at the top of the storage, each counted when its
// manifest is signed under the run's password. Each folder removed is
// traced and shown on the console. A failure to list them raises.
void RemoveUnneededBackups(Reporter& reporter, const RetentionRun& run, const RunSecret& secret);

}  // namespace ZRBK

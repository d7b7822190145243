// The removal of old backups: a scheduled backup that writes every run into
// a new time-stamped folder keeps the newest few and deletes the older ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "request/run_request.h"

namespace ZRBK {

// A whole name "zrbackupYYYY-MM-DD#HH-MM-SS", or the same without "zrbackup".
bool IsBackupName(const std::string& name);

// Whether the backup of that name finished; deletes the backup of that name.
using BackupTest = std::function<bool(const std::string& name)>;
using BackupDelete = std::function<void(const std::string& name)>;

// The removal over one listing (the folders beside this run's folder, or
// the names of a cloud storage): the names of backups, sorted so that the
// oldest comes first (a name without the prefix sorts before every prefixed
// one), the newest `nBackupsLimit` complete backups kept (the count compared
// as unsigned 32-bit numbers, so a negative limit keeps all) and the older
// ones deleted, oldest first, by `remove` (which traces "Try to delete:
// '...'" with what it deletes). A failure to delete one is traced and the
// next one is still deleted. A backup that did not finish (a killed run's)
// is never counted as kept and never the reason a complete one goes: it is
// deleted only when it is older than the oldest complete backup kept. With
// no `isComplete`, every backup counts as complete.
void RemoveSurplusBackups(const std::vector<std::string>& names, std::int32_t nBackupsLimit,
                          const BackupDelete& remove, const BackupTest& isComplete = {});

// A backup folder finished when its manifest is there and well formed (its
// signature needs the password it was made with, which may have changed
// since), or, for a backup made before manifests, when its "srvinfo.dat"
// reads and lacks the marker that every backup with a manifest carries.
bool IsCompleteBackupFolder(const std::string& folder);

// At the end of a successful run: nothing for a restore, a run without a
// time-stamped folder, a certificate-only run or a limit of 0; otherwise
// the removal over the folders of the parent of this run's folder (only
// real folders: files and links of a matching name stay), or, in a cloud
// run, over the folders at the top of the storage (complete when their
// manifest is there). A failure to list them raises.
void RemoveUnneededBackups(const RunRequest& request);

}  // namespace ZRBK

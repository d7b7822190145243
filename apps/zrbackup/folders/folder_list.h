// The server's data folders: which folders a backup holds and where each
// one lives on this server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "prss/storage.h"
#include "request/run_request.h"

namespace ZRBK {

enum CopyKind : std::int32_t {
    kCopyCreateOnly = 0,  // the destination folder is made; nothing is copied
    kCopyMerge = 1,       // the source is copied over the destination
    kCopyReplace = 2,     // the destination is deleted first
};

struct CopiedPath {
    CopyKind kind;
    std::string wstrSource;
    std::string wstrDestination;
    // The source is the run's own checked copy of the backup, removed when
    // the run ends: its files move into the installation, not copied again.
    bool moveFiles = false;
};
using CopiedPaths = std::vector<CopiedPath>;

// The folder table resolved on this server, in table order: at a backup
// from the server's folders into `wstrBackupPath`, at a restore back.
// Reads the settings sections of the folder table from `storage`; a value
// of another kind fails with ZRPAR 1042, a missing one with ZRPAR 1041, and
// a folder that is not an absolute path with ZRSTD 1186.
CopiedPaths GetCopiedPathsVector(const BackupPlace& place, const ZRPRSS::SettingsStorage& storage);

// The names of the data folders in a backup (the folder table's).
std::vector<std::string> BackupFolderNames();
// Those and the task storages' folders: what a restore writes into the
// installation's folders.
std::vector<std::string> RestoredFolderNames();

}  // namespace ZRBK

// The server's data folders: which folders a backup holds, where each one
// lives on this server, and their copy into the backup and back. Also the
// two task storages, copied with the fast copies of the settings phase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "prss/storage.h"
#include "request/run_request.h"
#include "fs/tree_copy.h"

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
};
using CopiedPaths = std::vector<CopiedPath>;

// The folder table resolved on this server, in table order: at a backup
// from the server's folders into `wstrBackupPath`, at a restore back.
// Reads the settings sections of the folder table from `storage`; a value
// of another kind fails with ZRPAR 1042, a missing one with ZRPAR 1041, and
// a folder that is not an absolute path with ZRSTD 1186.
CopiedPaths GetCopiedPathsVector(const BackupPlace& place, const ZRPRSS::SettingsStorage& storage);

// How a folder of a backup is copied into the installation: never through
// a link at its top, every entry owned like the folder it lands in, modes
// without set-id bits and without writing for others. A backup is a folder
// others may have written.
ZRSTD::TreeCopyOptions IntoInstallation(const std::string& destination);

// The names of the data folders in a backup (the folder table's).
std::vector<std::string> BackupFolderNames();

// Copies one folder by its kind, with the progress lines "Copy '<name>'..."
// and " <size> MB: OK <elapsed>". A missing source gives an empty folder.
void CopyFolder(const std::string& source, const std::string& destination, CopyKind kind, bool bRestore);

// Copies the whole list in order (the data-folder phase, result code 14);
// the first failure stops it.
void CopyFolders(const CopiedPaths& folders, bool bRestore);

// The task storages of "1093" and "1103" into "prts-<product>" of the
// backup folder, or back. A failure is traced and the next one still done.
void CopyTaskStorages(const BackupPlace& place);
// Where those task storages live on this server.
std::vector<std::string> TaskStoragePaths();

}  // namespace ZRBK

// The copy of the server's data folders into a backup and back.
#pragma once

#include <string>

#include "common/progress.h"
#include "folders/folder_list.h"
#include "fs/tree_copy.h"
#include "manifest/sealed_output.h"

namespace ZRBK {

// How a folder of a backup is copied into the installation: never through
// a link at its top, every entry owned like the folder it lands in, modes
// without set-id bits and without writing for others. A backup is a folder
// others may have written.
ZRSTD::TreeCopyOptions IntoInstallation(const std::string& destination);

// How a folder goes into a backup: each file hashed as it is written, and
// with `seal` (a sealed backup) sealed as it is written.
ZRSTD::TreeCopyOptions IntoBackupFolder(const SealKey& seal);

// The bytes of the files below `folder` as its listing shows them now (0
// for a folder that is missing or cannot be listed: the copy says why).
// Files removed while it counts are not counted.
std::uint64_t ListedBytes(const std::string& folder);

// Copies one folder by its kind, with the progress lines "Copy '<name>'..."
// and " <size> MB: OK <elapsed>", and between them how far the copy has
// come of the source's listed bytes (common/progress.h). A missing source
// gives an empty folder. A backup's copy is sealed under `seal` when given.
void CopyFolder(Reporter& reporter, const std::string& source, const std::string& destination, CopyKind kind,
                bool bRestore, const SealKey& seal = {});

// Copies the whole list in order (the data-folder phase, result code 14);
// the first failure stops it. The run's percentage moves toward
// `endPercent` (0: stays) by the bytes copied of all folders' listed bytes.
void CopyFolders(Reporter& reporter, const CopiedPaths& folders, bool bRestore, int endPercent = 0,
                 const SealKey& seal = {});

}  // namespace ZRBK

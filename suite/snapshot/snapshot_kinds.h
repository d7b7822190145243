// The two kinds of snapshot behind CreateVolumeSnapshotAsUser, and what
// they share. Internal to the snapshot component.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fs/fs_identity.h"
#include "snapshot/volume_snapshot.h"
#include "std/unique_fd.h"

namespace ZRBACKUP::detail {

struct SnapshotRequest {
    std::string origin;                // the topmost folder of the volume above the folders
    dev_t device = 0;                  // the volume's device number (st_dev)
    std::vector<std::string> folders;  // the existing folders, as real paths below `origin`
    std::optional<ZRSTD::FsIdentity> token;
};

// Snapshots are kept in a folder of the volume itself (a snapshot cannot
// leave its volume): "<origin>/.zrbackup-snapshots", owned by this process's
// user, mode 0711 so that a snapshot user can pass through to the copy but
// not list it. Returns it open; a link or a foreign folder in its place is
// refused.
inline constexpr const char* kStagingFolderName = ".zrbackup-snapshots";
int OpenStagingFolder(const std::string& origin);
// Removes the staging folder when no snapshot is left in it.
void RemoveStagingFolderIfEmpty(const std::string& origin) noexcept;
// A new, unique name for a snapshot in the staging folder.
std::string NewSnapshotName();

// Each raises the system error 1181 on failure; CreateVolumeSnapshotAsUser
// turns that into the snapshot messages.
VolumeSnapshotPtr CreateBtrfsSnapshot(const SnapshotRequest& request);
// EOPNOTSUPP when the file system cannot clone files.
VolumeSnapshotPtr CreateReflinkSnapshot(const SnapshotRequest& request);

}  // namespace ZRBACKUP::detail

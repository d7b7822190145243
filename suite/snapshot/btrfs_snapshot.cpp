// A read-only btrfs snapshot of the subvolume that holds the folders. btrfs
// writes out pending data of the subvolume as it takes the snapshot; like
// after a crash, a write racing with it is in it for sure only when the
// writer synced it.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "snapshot/snapshot_kinds.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRBACKUP::detail {

VolumeSnapshotPtr CreateBtrfsSnapshot(const SnapshotRequest& request) {
    CheckBtrfsSubvolumeRoot(request.origin);
    ZRSTD::UniqueFd subvolume(::open(request.origin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!subvolume) ZRSTD::ThrowSystemError(errno, request.origin);

    ZRSTD::UniqueFd staging(OpenStagingFolder(request.origin));
    const std::string name = NewSnapshotName();
    auto lock = std::make_unique<SnapshotLock>(request.origin, name);
    btrfs_ioctl_vol_args_v2 args{};
    args.fd = subvolume.Get();
    args.flags = BTRFS_SUBVOL_RDONLY;
    std::strncpy(args.name, name.c_str(), BTRFS_SUBVOL_NAME_MAX);
    if (::ioctl(staging.Get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
        const int err = errno;
        lock.reset();
        RemoveStagingFolderIfEmpty(request.origin);
        ZRSTD::ThrowSystemError(err, "btrfs snapshot of '" + request.origin + "'");
    }
    auto snapshot = std::make_shared<StagedSnapshot>(request.origin, name, std::move(lock), request.token);
    ZRSTD::Trace(4, "ZRBACKUP", "Created read-only btrfs snapshot '{}' of '{}'", snapshot->DevicePath(),
                 request.origin);
    return snapshot;
}

}  // namespace ZRBACKUP::detail

// Volume snapshots: a read-only, point-in-time view of the folders of one
// volume, so a backup can read them while the services write again.
// Two kinds, chosen by the file system that holds the folders:
//   - btrfs: a read-only snapshot of the subvolume that holds them;
//   - a file system that shares blocks between files (XFS with reflink,
//     bcachefs, ...): a reflink clone of the folders, taken while the
//     caller holds the writers still.
// Other file systems have no snapshot: creating one fails, it never falls
// back to reading the live folders. Failures carry the program's snapshot
// messages (module "ZRBCKP", 41 and 51-58) as the general error 1199.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "std/fs_identity.h"

namespace ZRBACKUP {

class VolumeSnapshot {
public:
    virtual ~VolumeSnapshot() = default;

    // The identity to read the snapshot with: the snapshot user's, when
    // one was given.
    virtual std::optional<ZRSTD::FsIdentity> AccessToken() const = 0;
    // The folder where the snapshot shows the volume. Its tree mirrors
    // Origin(): Origin()/a/b reads as DevicePath()/a/b.
    virtual const std::string& DevicePath() const = 0;
    // The live folder the snapshot mirrors (the root of the subvolume or
    // of the volume).
    virtual const std::string& Origin() const = 0;
    // Removes the snapshot (message 52 on failure). A snapshot that was
    // never deleted is removed when its last reference goes; one left by a
    // killed process, by RemoveStaleSnapshots.
    virtual void Delete() = 0;
};
using VolumeSnapshotPtr = std::shared_ptr<VolumeSnapshot>;

// Makes a snapshot of the volume that holds `volumePath` (or its nearest
// existing parent), covering `folders` (the existing ones must lie on that
// volume). `user` may be empty; the snapshot is made with the process's
// rights and read as `user`. The password is not checked: without PAM the
// program cannot verify it, and it is never stored or written anywhere.
VolumeSnapshotPtr CreateVolumeSnapshotAsUser(const std::string& volumePath, const std::vector<std::string>& folders,
                                             const std::string& user, std::string_view password);

// Raises what CreateVolumeSnapshotAsUser would raise for these folders
// before it makes anything — another volume, an unknown user, a file system
// without snapshots or clones — without making a snapshot, so a caller can
// refuse before it holds the services.
void CheckVolumeSnapshot(const std::string& volumePath, const std::vector<std::string>& folders,
                         const std::string& user);

// Deletes the snapshots on the volume of `volumePath` whose process ended
// without deleting them (killed, crashed): each snapshot's lock is held by
// the process that made it, and the kernel drops it when that process ends.
// Snapshots of running processes stay. Failures are traced only.
void RemoveStaleSnapshots(const std::string& volumePath) noexcept;

// Returns when every path and everything below it (links not followed) lies
// on one volume; else message 41. A path that cannot be examined fails with
// message 42, a folder below it that cannot be read with message 40.
void IsOneDrive(const std::vector<std::string>& paths);

}  // namespace ZRBACKUP

// Volume snapshots: a read-only, point-in-time view of the folders of one
// volume, so a backup can read them while the services write again: a
// read-only snapshot of the btrfs subvolume that holds them. Other file
// systems have none (snapshot_provider.h copies their folders in two passes
// instead); creating one there fails, it never falls back to reading the
// live folders. Where the snapshots live, their removal after a killed run,
// and the check that folders lie on one volume. Failures carry the
// program's snapshot messages (below) as the general error 1199.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "std/fs_identity.h"

namespace ZRSNAP {

// The messages this component raises are the program's (module "ZRBCKP"):
// users and scripts know them by these numbers. The program's table holds
// their texts under these names.
inline constexpr const char* kMessageModule = "ZRBCKP";
enum SnapshotText : int {
    kTextTreeUnreadable = 40,        // %1: errno, %2: its text, %3: the folder
    kTextOtherVolume = 41,
    kTextPathUnreadable = 42,        // %1: errno, %2: its text, %3: the path
    kTextSnapshotFailed = 51,        // %1: errno, %2: its text, %3: the volume
    kTextSnapshotDeleteFailed = 52,  // %1: errno, %2: its text, %3: the snapshot
    kTextSnapshotAccessDenied = 53,
    kTextSnapshotNoSpace = 54,
    kTextSnapshotLimitReached = 55,
    kTextSnapshotBusy = 56,
    kTextSnapshotVetoed = 57,
    kTextSnapshotUnknownError = 58,  // %1: the error's code
};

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
    // Removes the snapshot (kTextSnapshotDeleteFailed on failure). A snapshot that was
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

// Deletes the snapshots on the volume of `volumePath` whose process ended
// without deleting them (killed, crashed): each snapshot's lock is held by
// the process that made it, and the kernel drops it when that process ends.
// Snapshots of running processes stay. Failures are traced only.
void RemoveStaleSnapshots(const std::string& volumePath) noexcept;

// Returns when every path and everything below it (links not followed) lies
// on one volume; else kTextOtherVolume. A path that cannot be examined
// fails with kTextPathUnreadable, a folder below it that cannot be read
// with kTextTreeUnreadable.
void IsOneDrive(const std::vector<std::string>& paths);

// Where `snapshot` shows `source`: its place below the snapshot's origin,
// under the snapshot's device path. A source outside the origin fails with
// ZRSTD 1186.
std::string MapIntoSnapshot(const std::string& source, const VolumeSnapshot& snapshot);

}  // namespace ZRSNAP

// The two snapshot providers and what they share. Internal to the snapshot
// component.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/snapshot_provider.h"
#include "std/fs_identity.h"
#include "snapshot/volume_snapshot.h"
#include "std/error.h"
#include "std/unique_fd.h"

namespace ZRSNAP::detail {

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
// refused. With `create` false a missing folder gives -1.
inline constexpr const char* kStagingFolderName = ".zrbackup-snapshots";
int OpenStagingFolder(const std::string& origin, bool create = true);
std::string StagingFolder(const std::string& origin);
// Removes the staging folder when no snapshot is left in it.
void RemoveStagingFolderIfEmpty(const std::string& origin) noexcept;
// A new, unique name for a snapshot in the staging folder.
inline constexpr const char* kSnapshotPrefix = "snapshot-";
std::string NewSnapshotName();

// The lock of one snapshot: "<name>.lock" beside it in the staging folder,
// made before the snapshot and locked (flock) by the process that made it
// for as long as the snapshot lives. The kernel drops the lock however that
// process ends, so a snapshot whose lock another process can take belongs
// to a run that is gone (RemoveStaleSnapshots).
inline constexpr const char* kLockSuffix = ".lock";
class SnapshotLock {
public:
    // Makes and locks the lock file of the new snapshot `name`.
    SnapshotLock(const std::string& origin, const std::string& name);
    // Removes the lock file and lets the lock go.
    ~SnapshotLock();
    SnapshotLock(const SnapshotLock&) = delete;
    SnapshotLock& operator=(const SnapshotLock&) = delete;

private:
    std::string m_path;
    ZRSTD::UniqueFd m_fd;
};

// A snapshot as an entry of the staging folder (a btrfs snapshot, or a
// folder of clones that an earlier version made), with its lock. It deletes itself when its last
// reference goes, so no way out but a killed process leaves one behind.
class StagedSnapshot : public VolumeSnapshot {
public:
    StagedSnapshot(std::string origin, std::string name, std::unique_ptr<SnapshotLock> lock,
                   std::optional<ZRSTD::FsIdentity> token);
    ~StagedSnapshot() override;

    std::optional<ZRSTD::FsIdentity> AccessToken() const override { return m_token; }
    const std::string& DevicePath() const override { return m_device; }
    const std::string& Origin() const override { return m_origin; }
    void Delete() override;

private:
    std::string m_origin, m_name, m_device;
    std::unique_ptr<SnapshotLock> m_lock;
    std::optional<ZRSTD::FsIdentity> m_token;
    bool m_deleted = false;
};

// Deletes a snapshot by its name in the staging folder: a btrfs snapshot
// (the root of a subvolume) through btrfs, a clone tree by removing it.
// Raises message 52 naming it.
void DestroySnapshot(const std::string& origin, const std::string& name);

// Whether `origin` is the root of a btrfs subvolume, which alone can be
// snapshotted (a subfolder of a subvolume mounted on its own cannot).
bool IsBtrfsSubvolumeRoot(const std::string& origin);

// Raises the system error 1181 on failure; ThrowCreateFailure turns that
// into the snapshot messages.
VolumeSnapshotPtr CreateBtrfsSnapshot(const SnapshotRequest& request);

// Raises `error` as the snapshot message it stands for (53 for EACCES, 54
// for ENOSPC, ..., 51 with the number, text and `volumePath` otherwise).
[[noreturn]] void ThrowCreateFailure(const ZRSTD::Error& error, const std::string& volumePath);

// The providers of snapshot_provider.h.
std::unique_ptr<SnapshotProvider> MakeBtrfsProvider(SnapshotRequest request, std::vector<SnapshotFolder> folders,
                                                    std::string volumePath);
std::unique_ptr<SnapshotProvider> MakeTwoPassProvider(std::optional<ZRSTD::FsIdentity> token,
                                                      std::vector<SnapshotFolder> folders);

}  // namespace ZRSNAP::detail

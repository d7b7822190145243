// A read-only btrfs snapshot of the subvolume that holds the folders, and
// the provider that takes it at the moment and copies the folders from it
// afterwards. btrfs writes out pending data of the subvolume as it takes
// the snapshot; like after a crash, a write racing with it is in it for
// sure only when the writer synced it.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "snapshot/snapshot_kinds.h"
#include "std/fs_identity.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRSNAP::detail {

VolumeSnapshotPtr CreateBtrfsSnapshot(const SnapshotRequest& request) {
    // Only a subvolume root can be snapshotted. Refusing any other path here gives the clear
    // EOPNOTSUPP text instead of the error the ioctl would return.
    if (!IsBtrfsSubvolumeRoot(request.origin))
        ZRSTD::ThrowSystemError(EOPNOTSUPP, "'" + request.origin + "' is not the root of a btrfs subvolume");
    // This descriptor names the subvolume the snapshot is taken of. The ioctl below is issued on
    // the staging folder, where the new snapshot is placed.
    ZRSTD::UniqueFd subvolume(::open(request.origin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!subvolume) ZRSTD::ThrowSystemError(errno, request.origin);

    ZRSTD::UniqueFd staging(OpenStagingFolder(request.origin));
    const std::string name = NewSnapshotName();
    // The lock exists before the snapshot does, so a cleaner that finds the snapshot always finds
    // its lock file, and holding it keeps RemoveStaleSnapshots from deleting the snapshot.
    auto lock = std::make_unique<SnapshotLock>(request.origin, name);
    btrfs_ioctl_vol_args_v2 args{};
    args.fd = subvolume.Get();
    args.flags = BTRFS_SUBVOL_RDONLY;
    // args is zero-filled and the generated name is much shorter than the field, so the copied
    // name stays NUL-terminated.
    std::strncpy(args.name, name.c_str(), BTRFS_SUBVOL_NAME_MAX);
    if (::ioctl(staging.Get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
        // errno is saved first because the lock's unlink and the rmdir below can overwrite it.
        const int err = errno;
        // The lock file must go before the staging folder can be removed, since rmdir only
        // succeeds on an empty folder.
        lock.reset();
        RemoveStagingFolderIfEmpty(request.origin);
        ZRSTD::ThrowSystemError(err, "btrfs snapshot of '" + request.origin + "'");
    }
    // From here the StagedSnapshot owns the lock and deletes the snapshot when its last reference
    // goes.
    auto snapshot = std::make_shared<StagedSnapshot>(request.origin, name, std::move(lock), request.token);
    ZRSTD::Trace(4, "ZRBACKUP", "Created read-only btrfs snapshot '{}' of '{}'", snapshot->DevicePath(),
                 request.origin);
    return snapshot;
}

namespace {

class BtrfsProvider : public SnapshotProvider {
public:
    BtrfsProvider(SnapshotRequest request, std::vector<SnapshotFolder> folders, std::string volumePath)
        : m_request(std::move(request)), m_folders(std::move(folders)), m_volumePath(std::move(volumePath)) {}

    const char* Kind() const override { return "btrfs snapshot"; }

    // Everything is copied from the snapshot in Finish, so there is nothing to do before the
    // moment.
    void Prepare(const FolderCopy&) override {}

    void Take() override {
        try {
            // Any failure, including the not-a-subvolume refusal, is turned into a snapshot
            // message that names the volume path.
            m_snapshot = CreateBtrfsSnapshot(m_request);
        } catch (...) {
            ThrowCreateFailure(ZRSTD::ConvertCurrentException(), m_volumePath);
        }
    }

    void Finish(const FolderCopy& copy) override {
        // Reached when Take was not called, or after an earlier Finish has already released the
        // snapshot.
        if (!m_snapshot) ZRSTD::ThrowGeneral("The btrfs snapshot was not taken.");
        {
            // The brace ends the identity before Delete, so the snapshot is removed as the process
            // itself rather than as the snapshot user.
            std::optional<ZRSTD::ScopedFsIdentity> as;
            if (m_request.token) as.emplace(*m_request.token);
            for (std::size_t i = 0; i < m_folders.size(); ++i) {
                const SnapshotFolder& folder = m_folders[i];
                if (!folder.contents) {
                    // A folder with contents false is never read, so it is passed with its live
                    // path.
                    copy(i, folder.source);
                    continue;
                }
                ZRSTD::Trace(1, "ZRBACKUP", "Coping path '{}' using volume snapshot '{}'...", folder.source,
                             m_snapshot->DevicePath());
                copy(i, MapIntoSnapshot(folder.source, *m_snapshot));
            }
        }
        // Skipped when a copy throws; m_snapshot then keeps the snapshot, and StagedSnapshot's
        // destructor deletes it once the provider drops it.
        m_snapshot->Delete();
        m_snapshot.reset();
    }

private:
    SnapshotRequest m_request;
    std::vector<SnapshotFolder> m_folders;
    std::string m_volumePath;
    VolumeSnapshotPtr m_snapshot;  // deletes itself when it goes
};

}  // namespace

std::unique_ptr<SnapshotProvider> MakeBtrfsProvider(SnapshotRequest request, std::vector<SnapshotFolder> folders,
                                                    std::string volumePath) {
    return std::make_unique<BtrfsProvider>(std::move(request), std::move(folders), std::move(volumePath));
}

}  // namespace ZRSNAP::detail

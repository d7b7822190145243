// A read-only btrfs snapshot of the subvolume that holds the folders. btrfs
// writes out pending data of the subvolume as it takes the snapshot; like
// after a crash, a write racing with it is in it for sure only when the
// writer synced it.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "snapshot/snapshot_kinds.h"
#include "std/error.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBACKUP::detail {
namespace {

// The inode number of every subvolume's root folder.
constexpr ino_t kSubvolumeRootInode = BTRFS_FIRST_FREE_OBJECTID;

class BtrfsSnapshot : public VolumeSnapshot {
public:
    BtrfsSnapshot(std::string origin, std::string name, std::optional<ZRSTD::FsIdentity> token)
        : m_origin(std::move(origin)),
          m_name(std::move(name)),
          m_device(ZRSTD::JoinPath(ZRSTD::JoinPath(m_origin, kStagingFolderName), m_name)),
          m_token(token) {}

    ~BtrfsSnapshot() override {
        if (m_deleted) return;
        try {
            Delete();
        } catch (...) {
            ZRERR::SayCurrentFailure(1, "ZRBACKUP", "BtrfsSnapshot::~BtrfsSnapshot");
        }
    }

    std::optional<ZRSTD::FsIdentity> AccessToken() const override { return m_token; }
    const std::string& DevicePath() const override { return m_device; }
    const std::string& Origin() const override { return m_origin; }

    void Delete() override {
        if (m_deleted) return;
        ZRSTD::UniqueFd staging(OpenStagingFolder(m_origin));
        btrfs_ioctl_vol_args args{};
        std::strncpy(args.name, m_name.c_str(), BTRFS_PATH_NAME_MAX);
        if (::ioctl(staging.Get(), BTRFS_IOC_SNAP_DESTROY, &args) != 0 && errno != ENOENT) {
            const int err = errno;
            ZRSTD::ThrowLocError("ZRBCKP", 52, {std::to_string(err), std::strerror(err), m_device});
        }
        m_deleted = true;
        ZRSTD::Trace(4, "ZRBACKUP", "Deleted btrfs snapshot '{}'", m_device);
        RemoveStagingFolderIfEmpty(m_origin);
    }

private:
    std::string m_origin, m_name, m_device;
    std::optional<ZRSTD::FsIdentity> m_token;
    bool m_deleted = false;
};

}  // namespace

VolumeSnapshotPtr CreateBtrfsSnapshot(const SnapshotRequest& request) {
    ZRSTD::UniqueFd subvolume(::open(request.origin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (subvolume.Get() < 0) ZRSTD::ThrowSystemError(errno, request.origin);
    struct stat st {};
    if (::fstat(subvolume.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, request.origin);
    // A subfolder of a subvolume mounted on its own cannot be snapshotted
    // from here: the subvolume's root is out of reach.
    if (st.st_ino != kSubvolumeRootInode)
        ZRSTD::ThrowSystemError(EOPNOTSUPP, "'" + request.origin + "' is not the root of a btrfs subvolume");

    ZRSTD::UniqueFd staging(OpenStagingFolder(request.origin));
    std::string name = NewSnapshotName();
    btrfs_ioctl_vol_args_v2 args{};
    args.fd = subvolume.Get();
    args.flags = BTRFS_SUBVOL_RDONLY;
    std::strncpy(args.name, name.c_str(), BTRFS_SUBVOL_NAME_MAX);
    if (::ioctl(staging.Get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
        const int err = errno;
        RemoveStagingFolderIfEmpty(request.origin);
        ZRSTD::ThrowSystemError(err, "btrfs snapshot of '" + request.origin + "'");
    }
    auto snapshot = std::make_shared<BtrfsSnapshot>(request.origin, name, request.token);
    ZRSTD::Trace(4, "ZRBACKUP", "Created read-only btrfs snapshot '{}' of '{}'", snapshot->DevicePath(),
                 request.origin);
    return snapshot;
}

}  // namespace ZRBACKUP::detail

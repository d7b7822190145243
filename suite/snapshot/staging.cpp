// Where snapshots live on their volume, their locks, and their deletion.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "snapshot/snapshot_kinds.h"
#include "std/error.h"
#include "std/file.h"
#include "std/guid.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRSNAP::detail {
namespace {

// The inode number of every btrfs subvolume's root folder.
constexpr ino_t kSubvolumeRootInode = BTRFS_FIRST_FREE_OBJECTID;

[[noreturn]] void ThrowDeleteFailure(int err, const std::string& device) {
    ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotDeleteFailed, {std::to_string(err), std::strerror(err), device});
}

}  // namespace

std::string StagingFolder(const std::string& origin) { return ZRSTD::JoinPath(origin, kStagingFolderName); }

// Hands the caller an open descriptor, which the caller owns and must close.
int OpenStagingFolder(const std::string& origin, bool create) {
    const std::string path = StagingFolder(origin);
    // EEXIST is accepted because other runs on the same volume share this folder.
    if (create && ::mkdir(path.c_str(), 0711) != 0 && errno != EEXIST) ZRSTD::ThrowSystemError(errno, path);
    // O_NOFOLLOW makes a symbolic link in place of the folder fail instead of being followed
    // elsewhere.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (!create && errno == ENOENT) return -1;
        ZRSTD::ThrowSystemError(errno, path);
    }
    struct stat st {};
    // The folder must belong to the effective user and be writable by nobody else; otherwise the
    // descriptor is closed and EPERM is raised.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        ZRSTD::ThrowSystemError(EPERM, path + " belongs to another user or is writable by others");
    }
    return fd;
}

void RemoveStagingFolderIfEmpty(const std::string& origin) noexcept {
    // Fails harmlessly while another snapshot is in it.
    ::rmdir(StagingFolder(origin).c_str());
}

std::string NewSnapshotName() {
    std::string guid = ZRSTD::CreateGUIDString();
    // Drops the first and last characters of the GUID string and prefixes the result, giving names
    // that RemoveStaleSnapshots recognises by the prefix.
    return kSnapshotPrefix + guid.substr(1, guid.size() - 2);
}

SnapshotLock::SnapshotLock(const std::string& origin, const std::string& name)
    : m_path(ZRSTD::JoinPath(StagingFolder(origin), name + kLockSuffix)) {
    // O_EXCL makes the call fail if a file of this name already exists, so a lock file is never
    // shared with another run.
    m_fd.Reset(::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_fd) ZRSTD::ThrowSystemError(errno, m_path);
    // LOCK_NB makes a held lock fail at once with an error instead of waiting.
    int err = ::flock(m_fd.Get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    // A cleaner that took the fresh file for an orphan between its creation
    // and the lock removed it: this lock would guard nothing.
    struct stat mine {}, named {};
    // Comparing inode numbers shows whether the path still names the file this descriptor locked.
    // An unlinked or replaced file fails the test and is reported as EAGAIN.
    if (!err && (::fstat(m_fd.Get(), &mine) != 0 || ::lstat(m_path.c_str(), &named) != 0 || mine.st_ino != named.st_ino))
        err = EAGAIN;
    if (err) {
        ::unlink(m_path.c_str());
        ZRSTD::ThrowSystemError(err, m_path);
    }
}

SnapshotLock::~SnapshotLock() {
    // The file goes first: a cleaner that finds it finds it locked.
    ::unlink(m_path.c_str());
}

StagedSnapshot::StagedSnapshot(std::string origin, std::string name, std::unique_ptr<SnapshotLock> lock,
                               std::optional<ZRSTD::FsIdentity> token)
    : m_origin(std::move(origin)),
      m_name(std::move(name)),
      m_device(ZRSTD::JoinPath(StagingFolder(m_origin), m_name)),
      m_lock(std::move(lock)),
      m_token(token) {}

// A destructor must not throw, so a failed delete is only logged.
StagedSnapshot::~StagedSnapshot() {
    if (m_deleted) return;
    try {
        Delete();
    } catch (...) {
        // Its lock goes with this object: the next run removes it.
        ZRSTD::SayCurrentFailure(1, "ZRBACKUP", "StagedSnapshot::~StagedSnapshot");
    }
}

void StagedSnapshot::Delete() {
    if (m_deleted) return;
    // m_deleted is set only after success, so a failed delete keeps the lock held and lets the
    // destructor try once more.
    DestroySnapshot(m_origin, m_name);
    m_deleted = true;
    // The lock goes after the snapshot, so no cleaner can take the lock while the snapshot still
    // exists.
    m_lock.reset();
    ZRSTD::Trace(4, "ZRBACKUP", "Deleted snapshot '{}'", m_device);
    // Removes the staging folder only when this was the last entry in it.
    RemoveStagingFolderIfEmpty(m_origin);
}

void DestroySnapshot(const std::string& origin, const std::string& name) {
    const std::string device = ZRSTD::JoinPath(StagingFolder(origin), name);
    try {
        ZRSTD::UniqueFd staging(OpenStagingFolder(origin, false));
        // A missing staging folder or a missing entry means there is nothing to delete, and that
        // is not an error.
        if (!staging) return;
        struct stat st {};
        if (::fstatat(staging.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;
            ThrowDeleteFailure(errno, device);
        }
        struct statfs fs {};
        if (::fstatfs(staging.Get(), &fs) != 0) ThrowDeleteFailure(errno, device);
        // On btrfs, every subvolume root has the same fixed inode number, so a directory with that
        // number is deleted as a subvolume; a folder of clones falls through to DeletePath.
        if (fs.f_type == BTRFS_SUPER_MAGIC && S_ISDIR(st.st_mode) && st.st_ino == kSubvolumeRootInode) {
            btrfs_ioctl_vol_args args{};
            std::strncpy(args.name, name.c_str(), BTRFS_PATH_NAME_MAX);
            // ENOENT is accepted in case the entry was removed after the fstatat above.
            if (::ioctl(staging.Get(), BTRFS_IOC_SNAP_DESTROY, &args) != 0 && errno != ENOENT)
                ThrowDeleteFailure(errno, device);
        } else {
            ZRSTD::DeletePath(device);
        }
    } catch (const ZRSTD::Error& e) {
        // An error that already carries a message passes through unchanged; any other becomes the
        // delete message, with EIO when it has no system code.
        if (e.Loc()) throw;
        ThrowDeleteFailure(e.SystemCode() ? e.SystemCode() : EIO, device);
    }
}

bool IsBtrfsSubvolumeRoot(const std::string& origin) {
    struct stat st {};
    if (::stat(origin.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, origin);
    // Only the inode number is tested here. PlanSnapshot pairs this test with the btrfs
    // file-system type.
    return st.st_ino == kSubvolumeRootInode;
}

}  // namespace ZRSNAP::detail

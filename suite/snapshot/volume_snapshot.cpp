#include "snapshot/volume_snapshot.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "snapshot/snapshot_kinds.h"
#include "std/error.h"
#include "std/guid.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBACKUP {
namespace detail {

int OpenStagingFolder(const std::string& origin) {
    const std::string path = ZRSTD::JoinPath(origin, kStagingFolderName);
    if (::mkdir(path.c_str(), 0711) != 0 && errno != EEXIST) ZRSTD::ThrowSystemError(errno, path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ZRSTD::ThrowSystemError(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        ZRSTD::ThrowSystemError(EPERM, path + " belongs to another user or is writable by others");
    }
    return fd;
}

void RemoveStagingFolderIfEmpty(const std::string& origin) noexcept {
    // Fails harmlessly while another snapshot is in it.
    ::rmdir(ZRSTD::JoinPath(origin, kStagingFolderName).c_str());
}

std::string NewSnapshotName() {
    std::string guid = ZRSTD::CreateGUIDString();
    return "snapshot-" + guid.substr(1, guid.size() - 2);
}

}  // namespace detail

namespace {

using detail::SnapshotRequest;

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) ZRSTD::ThrowSystemError(errno, path);
    return resolved;
}

bool IsUnder(const std::string& path, const std::string& root) {
    return path == root || root == "/" || path.starts_with(root + "/");
}

// The path itself, or its nearest parent that exists, resolved.
std::string NearestExisting(std::filesystem::path path) {
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !path.has_relative_path()) ZRSTD::ThrowSystemError(errno, path.string());
        path = path.parent_path();
    }
    return RealPath(path.string());
}

// The topmost folder above `path` on the same device: the root of the
// volume, or on btrfs of the subvolume (each has a device number of its own).
std::string VolumeRoot(const std::string& path, dev_t device) {
    std::filesystem::path root = path;
    while (root.has_relative_path()) {
        std::filesystem::path parent = root.parent_path();
        struct stat st {};
        if (::stat(parent.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, parent.string());
        if (st.st_dev != device) break;
        root = parent;
    }
    return root.string();
}

std::string FileSystemName(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: return "ext2/ext3/ext4";
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case TMPFS_MAGIC: return "tmpfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    case NFS_SUPER_MAGIC: return "nfs";
    case SMB2_SUPER_MAGIC: return "smb";
    default: return fmt::format("0x{:x}", static_cast<unsigned long>(fs.f_type));
    }
}

SnapshotRequest MakeRequest(const std::string& volumePath, const std::vector<std::string>& folders) {
    SnapshotRequest request;
    const std::string volume = NearestExisting(volumePath);
    struct stat st {};
    if (::stat(volume.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, volume);
    request.device = st.st_dev;
    request.origin = VolumeRoot(volume, st.st_dev);
    for (const auto& folder : folders) {
        if (::stat(folder.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // copied as an empty folder
            ZRSTD::ThrowSystemError(errno, folder);
        }
        std::string real = RealPath(folder);
        // A folder the snapshot would not hold would be copied empty.
        if (st.st_dev != request.device || !IsUnder(real, request.origin)) {
            ZRSTD::Trace(1, "ZRBACKUP", "'{}' is not on the volume of '{}' ('{}')", folder, volumePath, request.origin);
            ZRSTD::ThrowLocError("ZRBCKP", 41);
        }
        request.folders.push_back(std::move(real));
    }
    return request;
}

// The snapshot messages: a known cause has its own text, any other system
// error says its number and text, and what is not a system error its code.
[[noreturn]] void ThrowCreateFailure(const ZRERR::Error& error, const std::string& volumePath) {
    ZRERR::SayFailure2(1, error, "ZRBACKUP", "ZRBACKUP::CreateVolumeSnapshotAsUser");
    if (error.Loc()) throw error;
    const int err = error.SystemCode();
    switch (err) {
    case 0: ZRSTD::ThrowLocError("ZRBCKP", 58, {std::to_string(error.Code())});
    case EACCES:
    case EPERM: ZRSTD::ThrowLocError("ZRBCKP", 53);
    case ENOSPC:
    case EDQUOT: ZRSTD::ThrowLocError("ZRBCKP", 54);
    case EMLINK: ZRSTD::ThrowLocError("ZRBCKP", 55);
    case EBUSY: ZRSTD::ThrowLocError("ZRBCKP", 56);
    case EAGAIN: ZRSTD::ThrowLocError("ZRBCKP", 57);
    default: {
        std::string text = std::strerror(err);
        if (!error.Params().empty()) text += ": " + error.Params().front();
        ZRSTD::ThrowLocError("ZRBCKP", 51, {std::to_string(err), text, volumePath});
    }
    }
}

}  // namespace

VolumeSnapshotPtr CreateVolumeSnapshotAsUser(const std::string& volumePath, const std::vector<std::string>& folders,
                                             const std::string& user, std::string_view /*password: see header*/) {
    ZRDBG::Measure measure("ZRBACKUP", "ZRBACKUP::CreateVolumeSnapshotAsUser");
    try {
        SnapshotRequest request = MakeRequest(volumePath, folders);
        if (!user.empty()) {
            try {
                request.token = ZRSTD::LookupFsIdentity(user);
            } catch (const ZRERR::Error& e) {
                ZRERR::SayFailure2(1, e, "ZRBACKUP", "ZRBACKUP::CreateVolumeSnapshotAsUser");
                ZRSTD::ThrowLocError("ZRBCKP", 53);
            }
        }
        struct statfs fs {};
        if (::statfs(request.origin.c_str(), &fs) != 0) ZRSTD::ThrowSystemError(errno, request.origin);
        ZRSTD::Trace(4, "ZRBACKUP", "Snapshot of '{}': volume root '{}', file system {}", volumePath, request.origin,
                     FileSystemName(fs));
        if (fs.f_type == BTRFS_SUPER_MAGIC) return detail::CreateBtrfsSnapshot(request);
        try {
            return detail::CreateReflinkSnapshot(request);
        } catch (const ZRERR::Error& e) {
            if (e.SystemCode() != EOPNOTSUPP) throw;
            ZRSTD::ThrowSystemError(EOPNOTSUPP, "the " + FileSystemName(fs) + " file system of '" + request.origin +
                                                    "' has neither subvolume snapshots nor reflink clones");
        }
    } catch (...) {
        ThrowCreateFailure(ZRERR::ConvertCurrentException(), volumePath);
    }
}

}  // namespace ZRBACKUP

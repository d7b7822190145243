/*
 * Decides how folders on one volume are captured and carries out the parts that need no provider
 * object. PlanSnapshot is the checking path shared by ChooseSnapshotProvider and
 * CreateVolumeSnapshotAsUser: it finds the volume root above the first folder, requires every
 * existing folder to be on that root, looks up the reading identity, refuses network and
 * user-space file systems, and picks a btrfs subvolume snapshot or a two-pass copy.
 * RemoveStaleSnapshots clears snapshots whose locks no live run holds. MapIntoSnapshot turns a
 * live path into its place inside a snapshot. Failures from these entry points end in
 * ThrowCreateFailure, which turns them into the snapshot messages.
 */
#include "snapshot/volume_snapshot.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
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
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRSNAP {
namespace {

using detail::SnapshotRequest;

// Not in every kernel's linux/magic.h.
constexpr unsigned long kCifsMagic = 0xFF534D42, kCephMagic = 0x00C36400, kFuseMagic = 0x65735546,
                        kGfs2Magic = 0x01161970, kOcfs2Magic = 0x7461636F, kLustreMagic = 0x0BD00BD0;

// Resolves links, "." and ".." into an absolute path, and throws the system error when the path is
// missing or unreadable.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) ZRSTD::ThrowSystemError(errno, path);
    return resolved;
}

// Adding "/" stops a sibling with a longer name from matching: "/data2" is not under "/data", but
// "/data/x" is. A root of "/" holds every path.
bool IsUnder(const std::string& path, const std::string& root) {
    return path == root || root == "/" || path.starts_with(root + "/");
}

// The path itself, or its nearest parent that exists, resolved.
std::string NearestExisting(std::filesystem::path path) {
    // Climbs towards "/" only past missing entries: for "/srv/a/b", where only "/srv/a" exists,
    // the result is the real path of "/srv/a". Any other stat error, or reaching a path with
    // nothing left to drop, throws.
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
    // Climbs while the parent has the same st_dev and stops at a mount boundary or at "/". For
    // "/mnt/data/x" with a volume mounted on "/mnt/data", stat("/mnt") shows another device, so
    // the result is "/mnt/data".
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

// Used only for trace lines and messages; a type without a case here is shown as the hex value of
// f_type.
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

// The volume and its root come from volumePath; every folder is then checked against them.
SnapshotRequest MakeRequest(const std::string& volumePath, const std::vector<std::string>& folders) {
    SnapshotRequest request;
    const std::string volume = NearestExisting(volumePath);
    struct stat st {};
    if (::stat(volume.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, volume);
    request.device = st.st_dev;
    request.origin = VolumeRoot(volume, st.st_dev);
    for (const auto& folder : folders) {
        if (::stat(folder.c_str(), &st) != 0) {
            // A missing folder is left out of request.folders.
            if (errno == ENOENT) continue;  // copied as an empty folder
            ZRSTD::ThrowSystemError(errno, folder);
        }
        std::string real = RealPath(folder);
        // A folder the snapshot would not hold would be copied empty.
        if (st.st_dev != request.device || !IsUnder(real, request.origin)) {
            ZRSTD::Trace(1, "ZRBACKUP", "'{}' is not on the volume of '{}' ('{}')", folder, volumePath, request.origin);
            ZRSTD::ThrowLocError(kMessageModule, kTextOtherVolume);
        }
        // Stored resolved, so later code can cut the origin prefix off each folder.
        request.folders.push_back(std::move(real));
    }
    return request;
}

// File systems whose folders other machines or a user-space daemon can
// change: holding the local writers does not stop them, and their times
// need not come from this machine's clock.
bool IsRemote(const struct statfs& fs) {
    // Matched on statfs f_type alone; the constants above supply the values that some kernel
    // headers lack.
    switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case kCifsMagic:
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case V9FS_MAGIC:
    case kCephMagic:
    case kFuseMagic:
    case kGfs2Magic:
    case kOcfs2Magic:
    case kLustreMagic: return true;
    default: return false;
    }
}

// What a snapshot of the folders would be, checked as far as it can be
// without making one.
struct Plan {
    SnapshotRequest request;
    // Decided by PlanSnapshot from the file-system type and the subvolume-root test on the origin.
    bool btrfs = false;  // a subvolume snapshot; otherwise a two-pass copy
    std::string fileSystem;
};

// The order matters to the messages: a folder on another volume fails before the identity lookup,
// and a remote file system fails before the btrfs decision is made.
Plan PlanSnapshot(const std::string& volumePath, const std::vector<std::string>& folders, const std::string& user) {
    Plan plan;
    plan.request = MakeRequest(volumePath, folders);
    if (!user.empty()) {
        try {
            plan.request.token = ZRSTD::LookupFsIdentity(user);
        } catch (const ZRSTD::Error& e) {
            // The lookup failure is logged with its own detail, but the caller sees only the
            // access-denied message.
            ZRSTD::SayFailure2(1, e, "ZRBACKUP", "ZRSNAP::CreateVolumeSnapshotAsUser");
            ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotAccessDenied);
        }
    }
    struct statfs fs {};
    if (::statfs(plan.request.origin.c_str(), &fs) != 0) ZRSTD::ThrowSystemError(errno, plan.request.origin);
    plan.fileSystem = FileSystemName(fs);
    if (IsRemote(fs))
        ZRSTD::ThrowSystemError(EOPNOTSUPP, "the " + plan.fileSystem + " file system of '" + plan.request.origin +
                                                "' is a network or user-space file system, whose folders can change "
                                                "where the services' hold does not reach");
    // On btrfs, an origin that is not a subvolume root gets a two-pass copy rather than an error.
    plan.btrfs = fs.f_type == BTRFS_SUPER_MAGIC && detail::IsBtrfsSubvolumeRoot(plan.request.origin);
    ZRSTD::Trace(4, "ZRBACKUP", "Snapshot of '{}': volume root '{}', file system {}, {}", volumePath,
                 plan.request.origin, plan.fileSystem, plan.btrfs ? "subvolume snapshot" : "two-pass copy");
    return plan;
}

// Deletes the snapshot `name` (or an orphaned lock file of that name) when
// the process that made it is gone: its lock can be taken.
void RemoveIfStale(const std::string& origin, const std::string& name) {
    // Each run makes a snapshot's lock file before the snapshot itself, so a snapshot without a
    // lock file belongs to no live run and is destroyed as well.
    const std::string lockPath = ZRSTD::JoinPath(detail::StagingFolder(origin), name + detail::kLockSuffix);
    ZRSTD::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!lock && errno != ENOENT) ZRSTD::ThrowSystemError(errno, lockPath);
    // EWOULDBLOCK means the run that made the snapshot still holds the flock. On success the lock
    // stays held through the destroy, so another cleaner's attempt fails in the same way and
    // leaves the snapshot alone.
    if (lock && ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return;  // its run is still at work
        ZRSTD::ThrowSystemError(errno, lockPath);
    }
    ZRSTD::Trace(1, "ZRBACKUP", "Removing the snapshot '{}' left by a run that ended without deleting it",
                 ZRSTD::JoinPath(detail::StagingFolder(origin), name));
    detail::DestroySnapshot(origin, name);
    // The lock file is removed only after the snapshot, so the snapshot is never left without a
    // lock file while a cleaner could still see it.
    if (lock) ::unlink(lockPath.c_str());
}

}  // namespace

// folders.at(0) is outside the try, so an empty list throws std::out_of_range and is not turned
// into a snapshot message.
std::unique_ptr<SnapshotProvider> ChooseSnapshotProvider(const std::vector<SnapshotFolder>& folders,
                                                         const std::string& user) {
    ZRSTD::Measure measure("ZRBACKUP", "ZRSNAP::ChooseSnapshotProvider");
    const std::string volumePath = folders.at(0).source;
    try {
        std::vector<std::string> sources;
        for (const auto& folder : folders) sources.push_back(folder.source);
        Plan plan = PlanSnapshot(volumePath, sources, user);
        // The folders are copied into the provider, which keeps them for Prepare and Finish.
        if (plan.btrfs) return detail::MakeBtrfsProvider(std::move(plan.request), folders, volumePath);
        return detail::MakeTwoPassProvider(plan.request.token, folders);
    } catch (...) {
        detail::ThrowCreateFailure(ZRSTD::ConvertCurrentException(), volumePath);
    }
}

// Offers only the btrfs snapshot. Any other file system raises EOPNOTSUPP, which
// ThrowCreateFailure reports as the generic failure message carrying that text.
VolumeSnapshotPtr CreateVolumeSnapshotAsUser(const std::string& volumePath, const std::vector<std::string>& folders,
                                             const std::string& user, std::string_view /*password: see header*/) {
    ZRSTD::Measure measure("ZRBACKUP", "ZRSNAP::CreateVolumeSnapshotAsUser");
    try {
        const Plan plan = PlanSnapshot(volumePath, folders, user);
        if (!plan.btrfs)
            ZRSTD::ThrowSystemError(EOPNOTSUPP, "the " + plan.fileSystem + " file system of '" + plan.request.origin +
                                                    "' has no subvolume snapshots");
        return detail::CreateBtrfsSnapshot(plan.request);
    } catch (...) {
        detail::ThrowCreateFailure(ZRSTD::ConvertCurrentException(), volumePath);
    }
}

// Failures, including a staging folder that belongs to someone else, are only logged, because the
// function cannot throw.
void RemoveStaleSnapshots(const std::string& volumePath) noexcept {
    try {
        const std::string volume = NearestExisting(volumePath);
        struct stat st {};
        if (::stat(volume.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, volume);
        const std::string origin = VolumeRoot(volume, st.st_dev);
        ZRSTD::UniqueFd staging(detail::OpenStagingFolder(origin, false));
        if (!staging) return;
        for (const auto& entry : std::filesystem::directory_iterator(detail::StagingFolder(origin))) {
            const std::string name = entry.path().filename().string();
            // Entries without the snapshot prefix, such as the "probe-" files of reflink probing,
            // are left untouched.
            if (!name.starts_with(detail::kSnapshotPrefix)) continue;
            // For "snapshot-X.lock" this gives "snapshot-X". When that snapshot exists, the lock
            // file is skipped, and it is handled when the "snapshot-X" entry itself comes up.
            const std::string snapshot =
                name.ends_with(detail::kLockSuffix) ? name.substr(0, name.size() - std::strlen(detail::kLockSuffix)) : name;
            // A lock file comes with its snapshot, in the same pass.
            if (snapshot != name && ZRSTD::IfExists(ZRSTD::JoinPath(detail::StagingFolder(origin), snapshot))) continue;
            // For a lone lock file, DestroySnapshot finds no entry and returns, and RemoveIfStale
            // then unlinks the lock.
            RemoveIfStale(origin, snapshot);
        }
        // Does nothing while any snapshot or lock remains in the folder.
        detail::RemoveStagingFolderIfEmpty(origin);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, "ZRBACKUP", "ZRSNAP::RemoveStaleSnapshots");
    }
}

// weakly_canonical resolves the part of the path that exists, so a source below the origin on the
// real path maps correctly even when it is given through links.
std::string MapIntoSnapshot(const std::string& source, const VolumeSnapshot& snapshot) {
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(source, ec).string();
    if (ec) ZRSTD::ThrowSystemError(ec.value(), source);
    const std::string& origin = snapshot.Origin();
    // With "/" as the origin, the whole real path is the part inside the snapshot.
    if (origin == "/") return ZRSTD::JoinPath(snapshot.DevicePath(), real);
    if (real != origin && !real.starts_with(origin + "/")) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg,
                          {"'" + source + "' is not on the volume of the snapshot of '" + origin + "'"});
    }
    // For origin "/srv" and source "/srv/www", the part "/www" is joined onto the snapshot's
    // DevicePath.
    return ZRSTD::JoinPath(snapshot.DevicePath(), real.substr(origin.size()));
}

namespace detail {

// The snapshot messages: a known cause has its own text, any other system
// error says its number and text, and what is not a system error its code.
void ThrowCreateFailure(const ZRSTD::Error& error, const std::string& volumePath) {
    // Every failure is logged here first. An error that already carries a message, such as the
    // other-volume message from MakeRequest, is rethrown unchanged.
    ZRSTD::SayFailure2(1, error, "ZRBACKUP", "ZRSNAP::CreateVolumeSnapshotAsUser");
    if (error.Loc()) throw error;
    const int err = error.SystemCode();
    switch (err) {
    // SystemCode 0 marks an error that is not a system error, so its own code is what the message
    // shows.
    case 0: ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotUnknownError, {std::to_string(error.Code())});
    case EACCES:
    // EPERM shares the access-denied message, which covers OpenStagingFolder refusing a staging
    // folder owned by another user.
    case EPERM: ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotAccessDenied);
    case ENOSPC:
    case EDQUOT: ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotNoSpace);
    case EMLINK: ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotLimitReached);
    case EBUSY: ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotBusy);
    case EAGAIN: ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotVetoed);
    default: {
        std::string text = std::strerror(err);
        // The first parameter carries the context the thrower gave, for example the text saying
        // that the origin is not the root of a btrfs subvolume.
        if (!error.Params().empty()) text += ": " + error.Params().front();
        ZRSTD::ThrowLocError(kMessageModule, kTextSnapshotFailed, {std::to_string(err), text, volumePath});
    }
    }
}

}  // namespace detail

}  // namespace ZRSNAP

// A snapshot made of reflink clones: every file of the folders is cloned
// into the staging folder, sharing its blocks with the original until one
// side writes. Taking it costs metadata only, but it is a point in time
// only while nothing writes to the folders, so the caller holds the
// services still meanwhile.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/tree_copy.h"
#include "snapshot/snapshot_kinds.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBACKUP::detail {

void ProbeCloning(const std::string& folder) {
    // Names of their own: other runs may probe the same folder.
    const std::string probe = ZRSTD::JoinPath(folder, "probe-" + NewSnapshotName());
    const std::string source = probe + ".src", clone = probe + ".clone";
    ZRSTD::UniqueFd src(::open(source.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (src.Get() < 0) ZRSTD::ThrowSystemError(errno, source);
    ZRSTD::UniqueFd dst(::open(clone.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    int err = dst.Get() < 0 ? errno : 0;
    if (!err && ::write(src.Get(), "z", 1) != 1) err = errno;
    if (!err && ::ioctl(dst.Get(), FICLONE, src.Get()) != 0) err = errno;
    ::unlink(source.c_str());
    ::unlink(clone.c_str());
    if (err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == EINVAL)
        ZRSTD::ThrowSystemError(EOPNOTSUPP, "the file system cannot clone files");
    if (err) ZRSTD::ThrowSystemError(err, clone);
}

VolumeSnapshotPtr CreateReflinkSnapshot(const SnapshotRequest& request) {
    ZRSTD::UniqueFd staging(OpenStagingFolder(request.origin));
    struct stat stagingStat {};
    if (::fstat(staging.Get(), &stagingStat) != 0) ZRSTD::ThrowSystemError(errno, request.origin);
    const std::string name = NewSnapshotName();
    auto lock = std::make_unique<SnapshotLock>(request.origin, name);
    if (::mkdirat(staging.Get(), name.c_str(), 0711) != 0) {
        const int err = errno;
        lock.reset();
        RemoveStagingFolderIfEmpty(request.origin);
        ZRSTD::ThrowSystemError(err, ZRSTD::JoinPath(StagingFolder(request.origin), name));
    }
    // From here the snapshot object owns the folder and removes it on failure.
    auto snapshot = std::make_shared<StagedSnapshot>(request.origin, name, std::move(lock), request.token);
    const std::string& device = snapshot->DevicePath();
    ProbeCloning(device);

    // A folder inside another listed folder comes with it.
    std::vector<std::string> folders = request.folders;
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> cloned;
    ZRSTD::TreeCopyOptions options;
    options.cloneOnly = true;
    options.exclude = {stagingStat.st_dev, stagingStat.st_ino};
    for (const auto& folder : folders) {
        if (std::any_of(cloned.begin(), cloned.end(),
                        [&](const std::string& c) { return folder == c || folder.starts_with(c + "/"); }))
            continue;
        cloned.push_back(folder);
        const std::string relative = folder.substr(request.origin.size());
        const std::string target = ZRSTD::JoinPath(device, relative);
        // The folders between keep the snapshot's own mode.
        ZRSTD::CreateDirectories(target.substr(0, target.rfind('/')), 0711);
        ZRSTD::CopyPath(folder, target, options);
    }
    ZRSTD::Trace(4, "ZRBACKUP", "Created reflink snapshot '{}' of {} folder(s) under '{}'", device, cloned.size(),
                 request.origin);
    return snapshot;
}

}  // namespace ZRBACKUP::detail

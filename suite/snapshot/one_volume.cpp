// The single-volume check before a snapshot: one snapshot holds one volume
// (on btrfs one subvolume), so a folder, or a mount point inside a folder,
// on another one would come out of the snapshot empty.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "snapshot/volume_snapshot.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRSNAP {
namespace {

[[noreturn]] void ThrowPathError(SnapshotText message, int err, const std::string& path) {
    ZRSTD::ThrowLocError(kMessageModule, message, {std::to_string(err), std::strerror(err), path});
}

[[noreturn]] void ThrowOtherVolume(const std::string& path) {
    ZRSTD::Trace(1, "ZRBACKUP", "'{}' lies on another volume", path);
    ZRSTD::ThrowLocError(kMessageModule, kTextOtherVolume);
}

// Every folder below `path` (links are not followed) must be on `device`.
void CheckTree(const std::string& path, dev_t device) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, ec), end;
    if (ec) ThrowPathError(kTextTreeUnreadable, ec.value(), path);
    while (it != end) {
        const std::string current = it->path().string();
        if (it->symlink_status(ec).type() == fs::file_type::directory) {
            struct stat st {};
            if (::lstat(current.c_str(), &st) != 0) ThrowPathError(kTextTreeUnreadable, errno, current);
            if (st.st_dev != device) ThrowOtherVolume(current);
        }
        // A failure here is reading the folder just entered.
        it.increment(ec);
        if (ec) ThrowPathError(kTextTreeUnreadable, ec.value(), current);
    }
}

}  // namespace

void IsOneDrive(const std::vector<std::string>& paths) {
    ZRSTD::Measure measure("ZRBACKUP", "ZRSNAP::IsOneDrive");
    dev_t device = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (::stat(paths[i].c_str(), &st) != 0) ThrowPathError(kTextPathUnreadable, errno, paths[i]);
        if (i == 0) device = st.st_dev;
        if (st.st_dev != device) ThrowOtherVolume(paths[i]);
        if (S_ISDIR(st.st_mode)) CheckTree(paths[i], device);
    }
}

}  // namespace ZRSNAP

/*
 * Manages a backup folder while it is being written. The folder lives under a hidden partial name
 * (".x.partial" for the final name "x"), is locked with flock by the run that made it, and gets
 * its final name only when complete. HoldPartialFolder takes that lock after checking that the
 * folder is the one the run made. PublishBackup renames it without replacing anything, and
 * RemoveAbandonedPartials deletes partial folders whose lock nobody holds. Removals and renames
 * use the invoking user's rights where the folder is theirs.
 */
#include "catalog/partial_backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/messages.h"
#include "common/module.h"
#include "common/progress.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRBK {
namespace {

constexpr const char* kPartialSuffix = ".partial";
// O_NOFOLLOW makes the open fail when the last path part is a symbolic link, so a link cannot
// stand in for a partial folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string ParentOf(const std::string& path) {
    const std::filesystem::path place(path);
    // A bare name such as "x" has no parent part and yields ".", the working folder.
    return place.parent_path().empty() ? "." : place.parent_path().string();
}

std::string NameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The identity applies only while opening and is restored when `as` goes out of scope; the
// returned descriptor keeps the access it was opened with.
ZRSTD::UniqueFd OpenFolderAs(const std::optional<ZRSTD::FsIdentity>& who, const std::string& path) {
    std::optional<ZRSTD::ScopedFsIdentity> as;
    if (who) as.emplace(*who);
    ZRSTD::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) ZRSTD::ThrowSystemError(errno, path);
    return fd;
}

// Removes one partial folder unless a run holds it. Root's own folders
// (what a killed run leaves) go with root's rights; a caller's with the
// caller's, so that nothing the caller could not delete alone is deleted.
void RemoveIfAbandoned(Reporter& reporter, int parentFd, const std::string& parent, const std::string& name,
                       const std::optional<ZRSTD::FsIdentity>& caller) {
    const std::string path = ZRSTD::JoinPath(parent, name);
    ZRSTD::UniqueFd fd(::openat(parentFd, name.c_str(), kFolderFlags));
    if (!fd) return;  // not a folder, a link, or not ours to open
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    std::optional<ZRSTD::FsIdentity> owner;
    // A root-owned folder is removed with the current rights, and one owned by the caller with the
    // caller's; a folder with any other owner is never touched.
    if (st.st_uid != 0) {
        if (!caller || st.st_uid != caller->uid) {
            ZRSTD::Trace(1, kModule, "Left alone, neither root's nor the caller's: '{}'", path);
            return;
        }
        owner = caller;
    }
    // The non-blocking exclusive lock fails while a run holds the folder through
    // HoldPartialFolder. The lock taken here lasts until fd closes at return, so it also covers
    // the deletion.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        ZRSTD::Trace(1, kModule, "Left alone, a run is writing it: '{}'", path);
        return;
    }
    reporter.ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextRemovingPartial, {path}) + "\n");
    std::optional<ZRSTD::ScopedFsIdentity> as;
    if (owner) as.emplace(*owner);
    ZRSTD::CheckIo(ZRSTD::IoOp::kRemove, path);
    ZRSTD::DeleteContents(fd.Get(), path);
    // ENOENT is accepted because it means the folder is already gone.
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ZRSTD::ThrowSystemError(errno, path);
}

}  // namespace

std::string PartialName(const std::string& finalName) { return "." + finalName + kPartialSuffix; }

std::string FinalNameOfPartial(const std::string& name) {
    const std::string suffix = kPartialSuffix;
    // A name needs a leading dot, the suffix and at least one character between them, so
    // ".partial" and "..partial" give "".
    if (name.size() <= 1 + suffix.size() || name[0] != '.' || !name.ends_with(suffix)) return {};
    return name.substr(1, name.size() - 1 - suffix.size());
}

std::shared_ptr<ZRSTD::UniqueFd> HoldPartialFolder(const std::string& path, ZRSTD::FileId id) {
    auto fd = std::make_shared<ZRSTD::UniqueFd>(::open(path.c_str(), kFolderFlags));
    if (!*fd) ZRSTD::ThrowSystemError(errno, path);
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    // Device and inode must match the id recorded when the folder was made, so a folder put in its
    // place meanwhile is refused.
    if (ZRSTD::FileId{st.st_dev, st.st_ino} != id)
        ZRSTD::ThrowGeneral("'" + path + "' is no longer the folder this run made.");
    // Nobody else holds a folder this run has just made.
    if (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) ZRSTD::ThrowSystemError(errno, path);
    // Returned as a shared pointer so the lock lasts while any copy is held; closing the last copy
    // releases it.
    return fd;
}

void RemoveAbandonedPartials(Reporter& reporter, const std::string& parent,
                             const std::optional<ZRSTD::FsIdentity>& caller) {
    try {
        ZRSTD::UniqueFd parentFd = OpenFolderAs(caller, parent);
        for (const std::string& name : ZRSTD::ListFolder(parentFd.Get(), parent)) {
            if (FinalNameOfPartial(name).empty()) continue;
            try {
                // A failure on one folder is logged, and the remaining folders are still tried.
                RemoveIfAbandoned(reporter, parentFd.Get(), parent, name, caller);
            } catch (...) {
                ZRSTD::SayCurrentFailure(1, kModule, "RemoveAbandonedPartials");
            }
        }
    } catch (...) {
        // A parent that cannot be listed is the new backup's problem, said
        // when its folder is made.
        ZRSTD::SayCurrentFailure(1, kModule, "RemoveAbandonedPartials");
    }
}

std::string PublishBackup(const std::string& partial, const std::string& finalName) {
    const std::string parent = ParentOf(partial);
    const std::string finalPath = ZRSTD::JoinPath(parent, finalName);
    {
        // The parent is the caller's: renamed there with the caller's rights.
        const auto caller = ZRSTD::InvokingUser();
        ZRSTD::UniqueFd parentFd = OpenFolderAs(caller, parent);
        std::optional<ZRSTD::ScopedFsIdentity> as;
        if (caller) as.emplace(*caller);
        ZRSTD::CheckIo(ZRSTD::IoOp::kRename, finalPath);
        // RENAME_NOREPLACE makes the rename fail if the final name already exists, so an existing
        // backup is never overwritten.
        if (::renameat2(parentFd.Get(), NameOf(partial).c_str(), parentFd.Get(), finalName.c_str(),
                        RENAME_NOREPLACE) != 0)
            ZRSTD::ThrowSystemError(errno, finalPath);
        // The fsync on the parent makes the rename durable before the backup is reported complete.
        if (::fsync(parentFd.Get()) != 0) ZRSTD::ThrowSystemError(errno, parent);
    }
    ZRSTD::Trace(1, kModule, "The backup is complete: '{}'", finalPath);
    return finalPath;
}

}  // namespace ZRBK

/*
 * Walks folder trees through descriptors: each entry is stat'ed and opened relative to its
 * folder's descriptor, with links not followed. WalkTree opens the root and hands it to the
 * recursive Walk, which visits an entry before descending into it. CheckTreeReadableAs reruns the
 * walk under the user's identity and opens every regular file. GiveTreeTo first confirms that the
 * root is still the expected folder, then changes owners below it and finally the root.
 */
#include "fs/tree_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "std/error.h"
#include "std/fs_identity.h"
#include "std/paths.h"
#include "std/unique_fd.h"

namespace ZRSTD {
namespace {

// O_NOFOLLOW makes opening a link fail instead of following it, and O_DIRECTORY makes anything but
// a folder fail.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void Walk(int dirFd, const std::string& prefix, const std::string& shownPath,
          const std::function<void(const TreeEntry&)>& visit, Vanished vanished) {
    // Gone, or a folder replaced by a file, since the listing.
    const auto gone = [vanished](int error) { return vanished == Vanished::kSkip && (error == ENOENT || error == ENOTDIR); };
    // The listing is closed before the walk goes deeper, so each level holds
    // one descriptor.
    for (const std::string& name : ListFolder(dirFd, shownPath)) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        // A link is reported as itself, so S_ISDIR below is false for a link to a folder and the
        // walk never descends through it.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (gone(errno)) continue;
            ThrowSystemError(errno, shownPath + "/" + name);
        }
        // The entry points at `path` and `name` of this frame, so it is valid only during the
        // call.
        visit(TreeEntry{path, st, dirFd, name.c_str()});
        if (!S_ISDIR(st.st_mode)) continue;
        UniqueFd sub{::openat(dirFd, name.c_str(), kFolderFlags)};
        if (!sub) {
            if (gone(errno)) continue;
            ThrowSystemError(errno, shownPath + "/" + name);
        }
        Walk(sub.Get(), path, shownPath + "/" + name, visit, vanished);
    }
}

}  // namespace

void WalkTree(const std::string& root, const std::function<void(const TreeEntry&)>& visit, Vanished vanished) {
    UniqueFd fd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd) ThrowSystemError(errno, root);
    Walk(fd.Get(), "", root, visit, vanished);
}

void CheckTreeReadableAs(const std::optional<FsIdentity>& user, const std::string& root) {
    if (!user) return;
    ScopedFsIdentity as(*user);
    UniqueFd top{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!top) ThrowSystemError(errno, root);
    WalkTree(root, [&](const TreeEntry& e) {
        if (!S_ISREG(e.st.st_mode)) return;
        UniqueFd file{::openat(e.dirFd, e.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (!file) ThrowSystemError(errno, JoinPath(root, e.path));
    });
}

void GiveTreeTo(const std::string& root, FileId id, const FsIdentity& user) {
    UniqueFd top{::open(root.c_str(), kFolderFlags)};
    if (!top) ThrowSystemError(errno, root);
    struct stat st {};
    if (::fstat(top.Get(), &st) != 0) ThrowSystemError(errno, root);
    if (FileId{st.st_dev, st.st_ino} != id)
        ThrowGeneral("'" + root + "' is no longer the folder this run made: it was not given to its user.");
    // Walking from `top`, not reopening `root` by name, changes owners below exactly the folder
    // whose identity was just checked.
    Walk(top.Get(), "", root, [&](const TreeEntry& e) {
        if (::fchownat(e.dirFd, e.name, user.uid, user.gid, AT_SYMLINK_NOFOLLOW) != 0)
            ThrowSystemError(errno, JoinPath(root, e.path));
    }, Vanished::kFail);
    if (::fchown(top.Get(), user.uid, user.gid) != 0) ThrowSystemError(errno, root);
}

}  // namespace ZRSTD

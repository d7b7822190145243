// A walk over a folder tree that never follows a link below its root, so a
// tree that someone else may have written (a backup folder) cannot lead it
// elsewhere. Each entry is reached through the descriptor of its folder.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "std/file.h"
#include "std/fs_identity.h"

namespace ZRSTD {

struct TreeEntry {
    const std::string& path;  // relative to the root, "/" between parts
    const struct stat& st;    // of the entry itself (a link is not followed)
    int dirFd;                // its folder, open
    const char* name;         // its name in that folder
};

// What a walk does with an entry that is gone between the listing of its
// folder and its visit: a tree that a running service changes (its data
// folders) loses files all the time; a tree that nobody should change
// (a backup, a held installation) must not.
enum class Vanished { kFail, kSkip };

// Visits every entry below `root` (the root itself is not visited; it may
// be reached through a link), a folder before its contents, names in byte
// order. Failures raise the system error 1181 with the path.
void WalkTree(const std::string& root, const std::function<void(const TreeEntry&)>& visit,
              Vanished vanished = Vanished::kFail);

// For a run on behalf of `user` (see InvokingUser): raises the system
// error naming the first folder of the tree `root` (the root included) that
// the user may not list, or the first file the user may not open for
// reading, so the run reads nothing for the user that the user could not
// read alone. Reads no file; does nothing without a user.
void CheckTreeReadableAs(const std::optional<FsIdentity>& user, const std::string& root);

// Gives the folder `root`, if it is still the folder `id`, and everything
// in it to `user`. No link is followed and the folder itself changes owner
// last, so nothing outside it changes hands even if the folders above it
// change meanwhile (the general error 1184 when `root` is another folder).
void GiveTreeTo(const std::string& root, FileId id, const FsIdentity& user);

}  // namespace ZRSTD

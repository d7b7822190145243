// Folders of one volume copied as they were at one moment, while their
// writers are held still for that moment only. The caller:
//
//   auto provider = ChooseSnapshotProvider(folders, user);  // refuses before anything is held
//   provider->Prepare(copy);   // the writers run
//   ... hold the writers; provider->Take(); let them go ...
//   provider->Finish(copy);    // the writers run again
//
// Two providers, chosen by the file system that holds the folders:
//   - btrfs, the folders inside a subvolume: a read-only snapshot of the
//     subvolume is the moment (one call); the folders are copied from it
//     afterwards, and it is deleted.
//   - any other local file system (ext4, XFS, btrfs outside a subvolume,
//     tmpfs, ...): a two-pass copy (fs/tree_sync.h); the folders are copied
//     while the writers run, and at the moment only what changed since is
//     copied again.
// A network or user-space file system is refused: its folders can change
// where holding the local writers does not stop them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/tree_copy.h"

namespace ZRSNAP {

struct SnapshotFolder {
    std::string source;       // the live folder; it may be missing
    std::string destination;  // where its copy goes
    bool contents = true;     // false: the copy is an empty folder, nothing is read
    // How the provider itself writes into the destination (a two-pass
    // copy's second pass): as the caller's own copy does.
    ZRSTD::TreeCopyOptions into = ZRSTD::IntoBackup();
};

// The caller's copy of folder `index` from `from` (the live folder, or its
// place in a snapshot) into its destination, made empty first, with the
// caller's own progress lines. It runs as the provider's reading identity
// (the snapshot user's, when one was named).
using FolderCopy = std::function<void(std::size_t index, const std::string& from)>;

class SnapshotProvider {
public:
    virtual ~SnapshotProvider() = default;

    // "btrfs snapshot" or "two-pass copy", for the trace.
    virtual const char* Kind() const = 0;
    // With the writers running: all that can be done before the moment.
    virtual void Prepare(const FolderCopy& copy) = 0;
    // With the writers held: the moment itself, and nothing else.
    virtual void Take() = 0;
    // With the writers running again: the folders, as they were at the
    // moment, in their destinations; whatever the provider made on the
    // volume is gone (also when an object is destroyed without it).
    virtual void Finish(const FolderCopy& copy) = 0;
};

// The provider for `folders` (the existing ones on one volume, the first
// folder's), read as `user` when one is named. Everything that can be
// checked without the writers held is checked here; failures carry the
// snapshot messages (41, 51, 53, ...), so a caller can refuse before it
// holds anything.
std::unique_ptr<SnapshotProvider> ChooseSnapshotProvider(const std::vector<SnapshotFolder>& folders,
                                                         const std::string& user);

}  // namespace ZRSNAP

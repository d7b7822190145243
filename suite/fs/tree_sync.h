// A copy of a live folder tree as it was at one moment, in two passes, for
// file systems without snapshots: the first pass copies the tree while its
// writers run, having recorded what it saw of every entry; the second, run
// while the writers are held, lists the tree again, copies only the entries
// that changed since the record, removes what vanished and adds what
// appeared. The copy then holds the tree as it was during the second pass.
//
// An entry counts as unchanged only when its inode, type, size,
// modification time and change time are what the record saw. The change
// time cannot be set by a process, and every change of data or metadata
// moves it. File systems stamp times coarsely (a kernel tick, a whole
// second on small ext4 inodes), so an entry stamped shortly before the
// record was taken could change again within the same stamp: such an entry
// is in doubt, and any doubt counts as a change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "fs/change_journal.h"
#include "fs/tree_copy.h"

namespace ZRSTD {

struct TreeSyncStats {
    std::uint64_t listed = 0;   // entries of the tree, seen by the second pass
    std::uint64_t copied = 0;   // files and links copied again (changed, appeared, in doubt)
    std::uint64_t removed = 0;  // entries of the copy whose source is gone
    std::uint64_t bytes = 0;    // file data copied
};

// What the first pass saw of each entry of a tree.
class TreeRecord {
public:
    TreeRecord();
    ~TreeRecord();
    TreeRecord(TreeRecord&&) noexcept;
    TreeRecord& operator=(TreeRecord&&) noexcept;

    std::size_t Entries() const;

private:
    friend TreeRecord RecordTree(const std::string& root);
    friend struct TreeSyncPass;
    friend TreeSyncStats SyncTree(const std::string&, const std::string&, const TreeRecord&,
                                  const TreeCopyOptions&);
    friend TreeSyncStats SyncTreeChanges(const std::string&, const std::string&, const TreeRecord&,
                                         const TreeChanges&, const TreeCopyOptions&);
    struct Data;
    std::unique_ptr<Data> m_data;
};

// Records `root` and everything below it (links not followed). Run it just
// before the first pass copies the tree: whatever changes after an entry
// was recorded is copied again by the second pass. A missing root gives an
// empty record; entries deleted during the walk are left out.
TreeRecord RecordTree(const std::string& root);

// The second pass: makes `destination` (the first pass's copy of `root`)
// hold `root` as it is now, by the record taken before the first pass.
// Folders of the copy get their owner, mode and times again where their
// source changed. A missing root leaves `destination` empty. Failures raise
// the system error 1181 with the path, like CopyPath.
TreeSyncStats SyncTree(const std::string& root, const std::string& destination, const TreeRecord& record,
                       const TreeCopyOptions& options = {});

// The second pass guided by a change journal started before the record
// (fs/change_journal.h): only the entries it names are looked at and
// copied again, folders that arrived are compared whole, and files with
// several links are compared by their stamps, since a write through one
// name changes them all. Where the journal cannot tell (`changes.whole`),
// this is SyncTree. Either way files some process maps shared and writable
// (`changes.mapped`) are copied again: writes through the mapping need not
// move their times.
TreeSyncStats SyncTreeChanges(const std::string& root, const std::string& destination, const TreeRecord& record,
                              const TreeChanges& changes, const TreeCopyOptions& options = {});

}  // namespace ZRSTD

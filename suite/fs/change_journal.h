// A journal of what changes below some folder trees of one local file
// system, kept by the kernel (fanotify, a mark on the whole file system) from
// the moment the journal starts, so that the second pass of a two-pass copy
// (fs/tree_sync.h) need look only at what changed instead of at every entry.
//
// The journal answers only where it is sure. It cannot tell, and says so
// (the trees are then compared whole), when the kernel or the file system
// cannot report changes by file handle, the kernel dropped events (its queue
// overflowed), or a root was missing, moved or replaced. Writes through a
// shared writable mapping reach a file without any event: the files some
// process maps so when the journal starts or ends are named as changed.
//
// It needs the rights of root (a file-system mark, and opening the
// directories the events name by their handles); it reads no file itself.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZRSTD {

// What changed below one tree since the journal started.
struct TreeChanges {
    struct Folder {
        bool all = false;                    // any of its entries may have changed
        std::map<std::string, bool> names;   // the entries that changed; true: one arrived (made, moved in)
    };
    bool whole = false;                      // the journal cannot tell: compare the whole tree
    std::string why;                         // why not, when `whole`
    std::map<std::string, Folder> folders;   // by path below the root ("" the root itself)
    std::vector<ino_t> inodes;               // files whose links changed, wherever their names are
    std::vector<ino_t> mapped;               // files mapped shared and writable: changed, whatever their stamps
};

class ChangeJournal {
public:
    // Starts watching the file system of `roots` (absolute paths of one
    // file system). Never throws for what the kernel refuses: the journal
    // then tells every tree `whole`, with the reason.
    explicit ChangeJournal(const std::vector<std::string>& roots);
    ~ChangeJournal();
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;

    // Stops watching and tells, for each root in order, what changed below
    // it since the start. Call it while the writers are held: everything
    // they did is in the kernel's queue by then.
    std::vector<TreeChanges> Collect();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace ZRSTD

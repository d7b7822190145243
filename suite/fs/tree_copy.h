// Fast copy of a folder tree on one machine. Contents, modes, owners and
// times are kept; symbolic links are copied as links and never followed, so
// the copy cannot reach outside the tree it was given. File data moves
// inside the kernel: a reflink clone where the file system shares blocks
// (btrfs, XFS), else copy_file_range, else plain reads and writes; files of
// a source the caller consumes are renamed into place (moveFiles). Files of
// a tree are copied on several threads, which hides the latency of the many
// small-file system calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fs/written_hashes.h"

namespace ZRSTD {

// Writes a file's data onto the copy in a form of the caller's (a sealed
// one) as the copy reads it, in order.
class DataSealer {
public:
    virtual ~DataSealer() = default;
    virtual void Write(std::span<const std::byte> plain) = 0;
    // Completes the copy's data; returns the plain size and hash it took.
    virtual SealedWrite Finish() = 0;
};
// Makes the sealer for the copy open as `fd`, named `path` in failures.
using DataSealerFactory = std::function<std::unique_ptr<DataSealer>(int fd, const std::string& path)>;

struct TreeCopyOptions {
    // Threads that copy files; 0 lets the machine decide.
    unsigned threads = 0;
    // Only clone file data (a file that cannot be cloned fails the copy):
    // for point-in-time copies that must not fall back to reading every byte.
    bool cloneOnly = false;
    // A folder (device and inode) that is left out wherever it appears.
    std::optional<std::pair<dev_t, ino_t>> exclude;
    // The source must be a folder in its own right, not a link to one: a
    // folder of a backup that someone else may have written.
    bool sourceNotALink = false;
    // A copy into an installation: every entry gets this owner and group,
    // and modes keep only the bits of `modeMask` (no set-id bits, nothing
    // that others may write), whatever the source says.
    std::optional<std::pair<uid_t, gid_t>> owner;
    mode_t modeMask = 07777;
    // Hash each file's data as it is written and record the hash
    // (written_hashes.h), so that a manifest need not read the copy back.
    // File data then passes through this process instead of moving inside
    // the kernel; a clone is read once, from the copy.
    bool recordHashes = false;
    // The copy's files are not read again soon (they move into place): data
    // that passes through this process is written around the page cache
    // where the file system allows (WriteAroundCacheAt).
    bool uncached = false;
    // Write every file's data through a sealer of its own and record its
    // plain size and hash (RecordSealedWrite), so that no plain copy of the
    // data lands at the destination. Every byte passes through this
    // process; holes are sealed as zeros.
    DataSealerFactory sealer;
    // The source is the caller's to consume: a folder nobody else can reach
    // (root's alone), removed once the copy is done. Its files get the
    // copy's owner, mode and times where they are, then move into place by
    // one rename each, without reading a byte; where the destination is on
    // another file system, or a file has other names, they are copied.
    // Folders and links are made anew as in any copy.
    bool moveFiles = false;
    // Counts the bytes of file data as they are copied, for a caller that
    // shows how far the copy has come (holes of sparse files are not counted).
    std::atomic<std::uint64_t>* copied = nullptr;
    // Set by another thread to end the copy early (other work the caller
    // runs beside it failed): no file is started after it is set, a file
    // being copied stops at its next block, and the copy raises the general
    // error, leaving what was copied for the caller to remove.
    const std::atomic<bool>* stop = nullptr;
};

// A copy into a backup: every file's hash is recorded as it is written.
inline TreeCopyOptions IntoBackup() {
    TreeCopyOptions options;
    options.recordHashes = true;
    return options;
}

// Copies `source` to `destination`. A folder is merged into the destination
// folder (made when missing): entries of the source replace files and links
// of the same name, other entries of the destination stay. A file is copied
// to the destination path. The source itself may be reached through a link;
// everything below it is taken as it is. Entries that are neither files,
// folders nor links (pipes, sockets, devices) fail the copy, as does a
// folder meeting a non-folder of the same name. An entry deleted while the
// copy runs is left out. Failures raise the system error 1181 with the path
// (1184 for an entry that cannot be copied). Runs as the calling thread's
// file-system identity (fs_identity.h), helper threads included. Returns
// the bytes of file data copied.
std::uint64_t CopyPath(const std::string& source, const std::string& destination,
                       const TreeCopyOptions& options = {});

// Copies one file or link (`st`, never followed) named `name` in the open
// folder `sourceDir` to the same name in `destinationDir`, replacing a file
// or link there, like an entry of CopyPath. An entry deleted meanwhile is
// left out. Returns the bytes of file data copied.
std::uint64_t CopyEntry(int sourceDir, int destinationDir, const std::string& name, const struct stat& st,
                        const std::string& sourcePath, const std::string& destinationPath,
                        const TreeCopyOptions& options = {});

// Gives the copy `path` (the entry `name` of the open folder `dirFd`, a
// folder) the owner, mode and times of `st`, by the options.
void ApplyFolderMetadata(int dirFd, const std::string& name, const struct stat& st, const std::string& path,
                         const TreeCopyOptions& options = {});

}  // namespace ZRSTD

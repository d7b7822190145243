// Small file-system operations of the suite, raising the system error 1181
// with the path on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "std/fs_identity.h"

namespace ZRSTD {

// Writes a file in one piece: a temporary file beside it, flushed to disk,
// then renamed over the old one and the folder flushed, so a reader sees the
// old or the new file, also after a power loss.
// With `keepOwner`, a file that is already there keeps its owner, group and
// mode; one whose owner cannot be kept (another user's, for a caller that
// is not root) is not replaced (the general error 1184 naming it).
void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> data, unsigned mode = 0644,
                         bool keepOwner = false);
void WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0644,
                         bool keepOwner = false);
std::vector<std::uint8_t> ReadFile(const std::string& path);

// The loops every read and write of an open file needs: they go on after
// an interruption (EINTR) or a short write, and raise the system error 1181
// naming `path`.
//
// Writes all of `data` at the file's position. It passes the seam once,
// as a write of `path`.
void WriteAll(int fd, std::span<const std::byte> data, const std::string& path);
void WriteAll(int fd, std::string_view data, const std::string& path);
// Writes all of `data` at `offset`, a block of a copy, an extraction or a
// stream whose file passed the seam once for the whole of it: this write
// does not pass it again.
void WriteAllAt(int fd, std::span<const std::byte> data, std::uint64_t offset, const std::string& path);

// Blocks written around the page cache need memory and offsets aligned to
// the device's blocks; 4 KiB suits every device in use.
inline constexpr std::size_t kDirectAlign = 4096;

// Memory for blocks written with WriteAroundCacheAt, aligned as that needs.
class DirectBuffer {
public:
    // `size` is rounded up to whole aligned blocks.
    explicit DirectBuffer(std::size_t size);
    std::span<std::byte> Bytes() const noexcept { return {m_data.get(), m_size}; }

private:
    struct Free {
        void operator()(std::byte* p) const noexcept;
    };
    std::unique_ptr<std::byte, Free> m_data;
    std::size_t m_size;
};

// Writes `data` (which lies at the start of a DirectBuffer) at `offset` as
// WriteAllAt does, its whole blocks around the page cache (O_DIRECT): for
// a copy the run does not read again, whose pages would only push others
// out of memory and, in a virtual machine, cost a fresh page each. The
// rest of a block at the end of a file, an unaligned offset, and a file
// system that refuses direct writes (`direct` is then cleared, for the
// caller's later writes) go through the cache.
void WriteAroundCacheAt(int fd, std::span<const std::byte> data, std::uint64_t offset, const std::string& path,
                        bool& direct);
// Reads until `into` is full or the file ends (at the file's position, or
// at `offset`); returns how much it read: less only at the end.
std::size_t ReadFull(int fd, std::span<std::byte> into, const std::string& path);
std::size_t ReadFullAt(int fd, std::span<std::byte> into, std::uint64_t offset, const std::string& path);
// A file someone else may have put there (a backup folder): a link in its
// place, a pipe or a device is refused without waiting on it, and so is a
// file larger than `maxSize` (the general error 1184 naming it).
std::vector<std::uint8_t> ReadUntrustedFile(const std::string& path, std::uint64_t maxSize);

bool IfExists(const std::string& path);  // follows no link at the end
bool IsDirectory(const std::string& path);
bool IsDirectoryEmpty(const std::string& path);
// The names in the open folder `dirFd` (without "." and ".."), in byte
// order. `path` names the folder in failures.
std::vector<std::string> ListFolder(int dirFd, const std::string& path);
// Deletes a file or a folder with all it holds; a missing path is fine.
void DeletePath(const std::string& path);

// The identity of a file: its device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// Makes the empty folder `path` the run's own (for a backup, or files
// extracted from one). It is opened
// with the rights of `caller`, the user who named it (InvokingUser), never
// through a link at its end; with a caller it must be the caller's own
// folder, and it becomes root's with mode 0700, so that the caller cannot
// change what root writes inside it. Returns its
// identity, or nothing when it is not empty (it is then left as it was).
std::optional<FileId> ClaimEmptyFolder(const std::string& path, const std::optional<FsIdentity>& caller);

// Deletes the folder `path` with all it holds, if it is still the folder
// `id` (a link at its end is followed and stays). Everything in it is
// reached through descriptors and no link in it is followed, so a folder or
// a link put in its place, or above it, is never deleted from; the general
// error 1184 says so.
void DeleteClaimedFolder(const std::string& path, FileId id);

// Deletes everything in the open folder `dirFd` through descriptors,
// following no link; `path` names it in failures.
void DeleteContents(int dirFd, const std::string& path);

}  // namespace ZRSTD

/*
 * Low-level file work on descriptors: complete reads and writes that retry interrupted and partial
 * calls, writes that bypass the page cache where the file system allows it, whole-file replacement
 * through a synced temporary file and a rename, bounded reads of files named by others, and folder
 * deletion that walks descriptors rather than paths. Failures are thrown as system errors that
 * name the path the caller gave. Several entry points first call CheckIo with the kind of
 * operation and the path. ClaimEmptyFolder and DeleteClaimedFolder work as a pair: the FileId
 * returned by the first is what the second checks before it deletes anything.
 */
#include "std/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>

#include "std/io_seam.h"
#include "std/error.h"
#include "std/fs_identity.h"
#include "std/unique_fd.h"

namespace ZRSTD {
namespace {

// `at` < 0: at the file's position.
void WriteLoop(int fd, std::span<const std::byte> data, off_t at, const std::string& path) {
    // Loops because write and pwrite may take fewer bytes than asked. With pwrite the file
    // position is left untouched and `at` moves on by what was written.
    while (!data.empty()) {
        const ssize_t n = at < 0 ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowSystemError(errno, path);
        data = data.subspan(static_cast<size_t>(n));
        if (at >= 0) at += n;
    }
}

// Returns fewer bytes than asked only when the end of the file is reached; a return of 0 means the
// file was already at its end.
size_t ReadLoop(int fd, std::span<std::byte> into, off_t at, const std::string& path) {
    size_t done = 0;
    while (done < into.size()) {
        std::byte* to = into.data() + done;
        const size_t want = into.size() - done;
        const ssize_t n = at < 0 ? ::read(fd, to, want) : ::pread(fd, to, want, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowSystemError(errno, path);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// off_t is signed, so any offset above its maximum (for example 2^63 with a 64-bit off_t) is
// refused with EOVERFLOW instead of becoming a negative position.
off_t Offset(std::uint64_t offset, const std::string& path) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) ThrowSystemError(EOVERFLOW, path);
    return static_cast<off_t>(offset);
}

}  // namespace

void WriteAll(int fd, std::span<const std::byte> data, const std::string& path) {
    CheckIo(IoOp::kWrite, path);
    WriteLoop(fd, data, -1, path);
}

void WriteAll(int fd, std::string_view data, const std::string& path) {
    WriteAll(fd, std::as_bytes(std::span(data)), path);
}

void WriteAllAt(int fd, std::span<const std::byte> data, std::uint64_t offset, const std::string& path) {
    WriteLoop(fd, data, Offset(offset, path), path);
}

// Rounds the size up to a whole number of kDirectAlign units, as aligned_alloc requires; with an
// alignment A, a size of A+1 becomes 2A.
DirectBuffer::DirectBuffer(std::size_t size) : m_size((size + kDirectAlign - 1) / kDirectAlign * kDirectAlign) {
    m_data.reset(static_cast<std::byte*>(std::aligned_alloc(kDirectAlign, m_size)));
    if (!m_data) throw std::bad_alloc();
}

void DirectBuffer::Free::operator()(std::byte* p) const noexcept { std::free(p); }

namespace {

// O_DIRECT on an open file while this lives (where the file system takes
// it); the file's flags as they were afterwards.
class DirectMode {
public:
    // EINVAL from F_SETFL means the file system does not take O_DIRECT. That is not an error: On()
    // is simply false, and the destructor then leaves the flags alone.
    DirectMode(int fd, const std::string& path) : m_fd(fd), m_flags(::fcntl(fd, F_GETFL)) {
        if (m_flags < 0) ThrowSystemError(errno, path);
        m_on = ::fcntl(fd, F_SETFL, m_flags | O_DIRECT) == 0;
        if (!m_on && errno != EINVAL) ThrowSystemError(errno, path);
    }
    ~DirectMode() {
        if (m_on) ::fcntl(m_fd, F_SETFL, m_flags);
    }
    DirectMode(const DirectMode&) = delete;
    DirectMode& operator=(const DirectMode&) = delete;
    bool On() const noexcept { return m_on; }

private:
    int m_fd;
    int m_flags;
    bool m_on = false;
};

}  // namespace

// Only the largest whole multiple of kDirectAlign is written directly, and only when both the
// offset and the buffer address are aligned. The rest, and everything when those conditions fail,
// goes through the cache. With alignment A, 2A+100 bytes at offset 0 give 2A direct and 100
// buffered at offset 2A. On return `direct` is false once the file system has refused, so the
// caller can stop trying.
void WriteAroundCacheAt(int fd, std::span<const std::byte> data, std::uint64_t offset, const std::string& path,
                        bool& direct) {
    const std::size_t whole = data.size() / kDirectAlign * kDirectAlign;
    if (direct && whole > 0 && offset % kDirectAlign == 0 &&
        reinterpret_cast<std::uintptr_t>(data.data()) % kDirectAlign == 0) {
        const DirectMode mode(fd, path);
        direct = mode.On();
        std::size_t done = 0;
        while (direct && done < whole) {
            const ssize_t n = ::pwrite(fd, data.data() + done, whole - done, Offset(offset + done, path));
            if (n < 0 && errno == EINTR) continue;
            // Refused before anything was written: the file system takes
            // the flag but not the write.
            if (n < 0 && errno == EINVAL && done == 0) {
                direct = false;
                break;
            }
            if (n < 0) ThrowSystemError(errno, path);
            done += static_cast<std::size_t>(n);
            // A short write that left the blocks' grid ends the direct part.
            if (done % kDirectAlign != 0) break;
        }
        // What is left includes any part after a short direct write, so no byte is skipped or
        // written twice.
        data = data.subspan(done);
        offset += done;
    }
    WriteLoop(fd, data, Offset(offset, path), path);
}

size_t ReadFull(int fd, std::span<std::byte> into, const std::string& path) { return ReadLoop(fd, into, -1, path); }

size_t ReadFullAt(int fd, std::span<std::byte> into, std::uint64_t offset, const std::string& path) {
    return ReadLoop(fd, into, Offset(offset, path), path);
}

// Failures name the file asked for, not its temporary name.
void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> data, unsigned mode,
                         bool keepOwner) {
    // lstat, so a link at `path` is not taken as the file whose owner and mode are kept.
    struct stat old {};
    const bool kept = keepOwner && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (kept) mode = old.st_mode & 0777;
    // The temporary file sits beside the target so that the rename stays on one file system. The
    // pid and a random number keep concurrent writers apart, and O_EXCL makes a name clash fail
    // instead of reusing a file.
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(std::random_device{}());
    CheckIo(IoOp::kOpen, tmp);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.Get() < 0) ThrowSystemError(errno, path);
    // Any failure from here on removes the temporary file before the error travels on, so no
    // half-written file is left beside the target.
    try {
        // The mode is exact, whatever the umask says.
        struct stat made {};
        if (kept && ::fstat(fd.Get(), &made) != 0) ThrowSystemError(errno, path);
        // fchown runs only when the new file's owner differs. EPERM means this process may not
        // give the file away, so the old file is kept rather than replaced under another owner.
        if (kept && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
            ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
            if (errno != EPERM) ThrowSystemError(errno, path);
            ThrowGeneral("'" + path + "' belongs to another user: it was not replaced.");
        }
        if (::fchmod(fd.Get(), mode) != 0) ThrowSystemError(errno, path);
        WriteAll(fd.Get(), std::as_bytes(data), path);
        CheckIo(IoOp::kSync, tmp);
        // Synced before the rename, so that after a crash the name holds either the old contents
        // or the complete new ones.
        if (::fsync(fd.Get()) != 0) ThrowSystemError(errno, path);
        // Release hands the descriptor over so UniqueFd does not close it a second time, and an
        // error from close is still reported.
        if (::close(fd.Release()) != 0) ThrowSystemError(errno, path);
        CheckIo(IoOp::kRename, path);
        if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowSystemError(errno, path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The rename is durable only once the folder that records it is.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // EINVAL from fsync on the folder is tolerated, for file systems that cannot sync a directory.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || (::fsync(dir.Get()) != 0 && errno != EINVAL)) ThrowSystemError(errno, folder);
}

void WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode, bool keepOwner) {
    WriteFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), mode,
                        keepOwner);
}

namespace {

// Reads what an open file holds, into one block of its size: no
// reallocation leaves copies of a secret file's bytes behind in freed memory.
std::vector<std::uint8_t> ReadOpenFile(int fd, const std::string& path, std::uint64_t maxSize) {
    // Capacity is reserved for the size fstat reports. The size limit is checked again while
    // reading, because the file may grow between fstat and the reads. The stack buffer is cleared
    // afterwards.
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowSystemError(errno, path);
    auto tooLarge = [&] { ThrowGeneral("'" + path + "' is larger than " + std::to_string(maxSize) + " bytes."); };
    if (static_cast<std::uint64_t>(st.st_size) > maxSize) tooLarge();
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<size_t>(st.st_size));
    std::uint8_t buf[65536];
    // ReadFull returns 0 only at the end of the file, which ends the loop.
    while (const size_t n = ReadFull(fd, std::as_writable_bytes(std::span(buf)), path)) {
        if (data.size() + n > maxSize) tooLarge();
        data.insert(data.end(), buf, buf + n);
    }
    explicit_bzero(buf, sizeof buf);
    return data;
}

}  // namespace

// No size limit applies, and a link at `path` is followed.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    CheckIo(IoOp::kOpen, path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) ThrowSystemError(errno, path);
    return ReadOpenFile(fd.Get(), path, UINT64_MAX);
}

// O_NOFOLLOW turns a link at the end of the path into ELOOP. O_NONBLOCK keeps the open from
// waiting on a FIFO, which is then refused as not a regular file.
std::vector<std::uint8_t> ReadUntrustedFile(const std::string& path, std::uint64_t maxSize) {
    CheckIo(IoOp::kOpen, path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0 && errno == ELOOP) ThrowGeneral("'" + path + "' is a link, not a file.");
    if (fd.Get() < 0) ThrowSystemError(errno, path);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ThrowSystemError(errno, path);
    if (!S_ISREG(st.st_mode)) ThrowGeneral("'" + path + "' is not a regular file.");
    return ReadOpenFile(fd.Get(), path, maxSize);
}

// lstat: a link counts as existing even when its target does not.
bool IfExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stops at the first entry other than "." and "..".
bool IsDirectoryEmpty(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) ThrowSystemError(errno, path);
    bool empty = true;
    while (struct dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// remove_all reports no error for a path that does not exist, so an absent path is not a failure.
void DeletePath(const std::string& path) {
    CheckIo(IoOp::kRemove, path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) ThrowSystemError(ec.value(), path);
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FileId IdOf(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowSystemError(errno, path);
    return {st.st_dev, st.st_ino};
}

}  // namespace

// Depth-first and relative to descriptors: each folder is emptied through its own descriptor
// before unlinkat removes it. Entries are examined without following links, so a link is removed
// itself and its target is left alone.
void DeleteContents(int dirFd, const std::string& path) {
    for (const std::string& name : ListFolder(dirFd, path)) {
        const std::string shown = path + "/" + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ThrowSystemError(errno, shown);
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dirFd, name.c_str(), kFolderFlags));
            if (sub.Get() < 0) ThrowSystemError(errno, shown);
            DeleteContents(sub.Get(), shown);
        }
        if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
            ThrowSystemError(errno, shown);
    }
}

// Opens "." relative to dirFd so that fdopendir owns a fresh descriptor and closedir never closes
// the caller's. errno is cleared before each readdir, because a null result alone cannot tell the
// end of the folder from an error. The names come back sorted.
std::vector<std::string> ListFolder(int dirFd, const std::string& path) {
    int fd = ::openat(dirFd, ".", kFolderFlags);
    if (fd < 0) ThrowSystemError(errno, path);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        int err = errno;
        ::close(fd);
        ThrowSystemError(err, path);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) break;
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) ThrowSystemError(errno, path);
    std::sort(names.begin(), names.end());
    return names;
}

// The folder is opened under the caller's identity and must belong to the caller. Its owner is
// changed to root with mode 0700 before it is listed, so nobody else can add an entry after the
// check. An empty folder gives its FileId; a folder that is not empty gets its owner and mode back
// and gives nothing. Without a caller, ownership and mode are left unchanged.
std::optional<FileId> ClaimEmptyFolder(const std::string& path, const std::optional<FsIdentity>& caller) {
    UniqueFd fd;
    {
        std::optional<ScopedFsIdentity> as;
        if (caller) as.emplace(*caller);
        // A caller's folder is never reached through a link at its end;
        // root's own run may name a link to its backup place.
        fd = UniqueFd(::open(path.c_str(), caller ? kFolderFlags : kFolderFlags & ~O_NOFOLLOW));
        if (fd.Get() < 0) ThrowSystemError(errno, path);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ThrowSystemError(errno, path);
    if (caller) {
        if (st.st_uid != caller->uid)
            ThrowGeneral("The folder '" + path + "' is not yours: a run through sudo writes only into a folder of "
                         "your own.");
        if (::fchown(fd.Get(), 0, 0) != 0 || ::fchmod(fd.Get(), 0700) != 0) ThrowSystemError(errno, path);
    }
    // Checked once nobody else can add anything.
    if (ListFolder(fd.Get(), path).empty()) return FileId{st.st_dev, st.st_ino};
    if (caller && (::fchown(fd.Get(), st.st_uid, st.st_gid) != 0 || ::fchmod(fd.Get(), st.st_mode & 07777) != 0))
        ThrowSystemError(errno, path);
    return std::nullopt;
}

// A path that is already gone is taken as done. The FileId check refuses a folder that has been
// replaced since ClaimEmptyFolder returned it. The contents are deleted through the opened
// descriptor, so a swap of the path during the walk cannot redirect it.
void DeleteClaimedFolder(const std::string& path, FileId id) {
    CheckIo(IoOp::kRemove, path);
    UniqueFd fd(::open(path.c_str(), (kFolderFlags & ~O_NOFOLLOW)));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return;
        ThrowSystemError(errno, path);
    }
    if (IdOf(fd.Get(), path) != id)
        ThrowGeneral("'" + path + "' is no longer the folder this run made: it was not deleted.");
    DeleteContents(fd.Get(), path);
    // The folder itself goes when its name still names it (not a link to it).
    const std::filesystem::path place(path);
    const std::string parent = place.parent_path().empty() ? "." : place.parent_path().string();
    const std::string name = place.filename().string();
    // If the parent cannot be opened, or the name no longer names the claimed folder (for example
    // a link to it), the emptied folder is left in place and no error is raised.
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (parentFd.Get() < 0 || ::fstatat(parentFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        FileId{st.st_dev, st.st_ino} != id)
        return;
    if (::unlinkat(parentFd.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ThrowSystemError(errno, path);
}

}  // namespace ZRSTD

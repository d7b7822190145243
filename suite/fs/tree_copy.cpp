#include "fs/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "fs/written_hashes.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/io_seam.h"
#include "std/error.h"
#include "std/unique_fd.h"
#include "std/paths.h"
#include "std/sha256.h"
#include "std/trace.h"

namespace ZRSTD {
namespace {

// Everything one CopyPath call shares between its threads. The first
// failure is kept; after it, work that has not started is skipped.
class CopyState {
public:
    explicit CopyState(const TreeCopyOptions& options) : options(options) {}

    const TreeCopyOptions& options;
    std::atomic<std::uint64_t> bytes{0};
    // Learned from the first file: the file system cannot clone, or cannot
    // copy ranges in the kernel; later files skip the attempt.
    std::atomic<bool> cloneUnsupported{false};
    std::atomic<bool> rangeUnsupported{false};
    // The source and the destination are on different file systems.
    std::atomic<bool> moveUnsupported{false};

    bool Failed() const noexcept { return m_failed.load(std::memory_order_relaxed) || Stopped(); }
    bool Stopped() const noexcept { return options.stop && options.stop->load(std::memory_order_relaxed); }
    void ThrowIfStopped() const {
        if (Stopped()) ThrowGeneral("The copy was stopped.");
    }
    void Count(std::uint64_t copied) const noexcept {
        if (options.copied) *options.copied += copied;
    }

    template <typename F>
    void Run(F&& work) noexcept {
        if (Failed()) return;
        try {
            work();
        } catch (...) {
            std::lock_guard guard(m_lock);
            if (!m_error) m_error = std::current_exception();
            m_failed = true;
        }
    }

    void RethrowIfFailed() {
        std::lock_guard guard(m_lock);
        if (m_error) std::rethrow_exception(m_error);
    }

private:
    std::mutex m_lock;
    std::exception_ptr m_error;
    std::atomic<bool> m_failed{false};
};

// An entry as seen from an open folder, with its full path for messages.
struct Place {
    int dirFd;
    std::string name;
    std::string path;
};

// Reading for a copy leaves the source's access times alone where the
// kernel allows it (the owner, or a privileged caller).
int OpenSource(int dirFd, const std::string& name, int flags) {
    int fd = ::openat(dirFd, name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::openat(dirFd, name.c_str(), flags);
    return fd;
}

// An entry that was listed but is gone when it is opened was deleted while
// the copy ran: the copy goes on without it, as if it had been deleted just
// before.
bool Vanished(int err, const std::string& path) {
    if (err != ENOENT) return false;
    Trace(4, "ZRSTD", "'{}' was deleted during the copy", path);
    return true;
}

bool IsWriteSideError(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS; }

// Gives a copy the owner, mode and times of `want`. Owner and mode are
// changed only where they differ: each change is a journalled inode update,
// and most copies are born right. The owner goes first: changing it clears
// set-id bits, which the mode then restores. An unprivileged copy cannot
// give files away and keeps its own ownership.
// What a copy of an entry with `st` should be, by the copy's options.
struct stat Wanted(const TreeCopyOptions& options, struct stat st) {
    if (options.owner) {
        st.st_uid = options.owner->first;
        st.st_gid = options.owner->second;
    }
    st.st_mode = (st.st_mode & ~07777) | (st.st_mode & options.modeMask & 07777);
    return st;
}

void ApplyMetadata(int fd, const struct stat& want, const std::string& path) {
    struct stat have {};
    if (::fstat(fd, &have) != 0) ThrowSystemError(errno, path);
    bool owned = false;
    if (have.st_uid != want.st_uid || have.st_gid != want.st_gid) {
        if (::fchown(fd, want.st_uid, want.st_gid) == 0) owned = true;
        else if (errno != EPERM) ThrowSystemError(errno, path);
    }
    if ((owned || (have.st_mode & 07777) != (want.st_mode & 07777)) && ::fchmod(fd, want.st_mode & 07777) != 0)
        ThrowSystemError(errno, path);
    const struct timespec times[2] = {want.st_atim, want.st_mtim};
    if (::futimens(fd, times) != 0) ThrowSystemError(errno, path);
}

// Makes room for a new entry at `to`: a file or link of that name goes, a
// folder stays and fails the copy (nothing is lost by a merge).
void RemoveForReplace(const Place& to) {
    struct stat existing {};
    if (::fstatat(to.dirFd, to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        ThrowSystemError(errno, to.path);
    }
    if (S_ISDIR(existing.st_mode)) ThrowSystemError(EISDIR, to.path);
    if (::unlinkat(to.dirFd, to.name.c_str(), 0) != 0 && errno != ENOENT) ThrowSystemError(errno, to.path);
}

// Born with its final mode where that is safe (nobody else may write to it
// while it fills), so that most copies need no change of mode afterwards.
UniqueFd CreateFile(const Place& to, mode_t mode) {
    CheckIo(IoOp::kCopy, to.path);
    for (bool retried = false;; retried = true) {
        // Readable too: a clone is hashed from the copy.
        int fd = ::openat(to.dirFd, to.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode & 0755);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EEXIST || retried) ThrowSystemError(errno, to.path);
        RemoveForReplace(to);
    }
}

// The hash of a file's data in the order it is written; `bytes` counts
// what it has seen, holes included. `broken` when it no longer covers the
// copy (a source that shrank while it was copied).
struct DataHash {
    Sha256 sha;
    std::uint64_t bytes = 0;
    bool broken = false;

    void Add(const char* data, size_t size) {
        sha.Update(data, size);
        bytes += size;
    }
    void AddZeros(std::uint64_t size) {
        static const std::vector<char> zeros(1 << 16, 0);
        while (size > 0) {
            const auto n = static_cast<size_t>(std::min<std::uint64_t>(size, zeros.size()));
            Add(zeros.data(), n);
            size -= n;
        }
    }
};

// Copies `length` bytes at `offset`; returns what was copied (less when
// the source is shorter than it was). Data that is hashed passes through
// this process, else it moves inside the kernel where it can.
std::uint64_t CopyRange(CopyState& state, int src, int dst, off_t offset, std::uint64_t length,
                        const std::string& srcPath, const std::string& dstPath, DataHash* hash) {
    loff_t in = offset, out = offset;
    std::uint64_t remaining = length;
    while (remaining > 0 && !hash && !state.rangeUnsupported) {
        state.ThrowIfStopped();
        // In parts small enough for the count to move a few times a second.
        ssize_t n = ::copy_file_range(src, &in, dst, &out, std::min<std::uint64_t>(remaining, 64u << 20), 0);
        if (n > 0) {
            remaining -= static_cast<std::uint64_t>(n);
            state.Count(static_cast<std::uint64_t>(n));
            continue;
        }
        if (n == 0) return length - remaining;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP) {
            state.rangeUnsupported = true;
        } else if (errno != EINVAL) {  // EINVAL: this pair of files only; read and write below
            ThrowSystemError(errno, IsWriteSideError(errno) ? dstPath : srcPath);
        }
        break;
    }
    thread_local DirectBuffer buffer(1 << 20);
    bool direct = state.options.uncached;
    while (remaining > 0) {
        state.ThrowIfStopped();
        const auto block = buffer.Bytes().first(std::min<std::uint64_t>(remaining, buffer.Bytes().size()));
        const size_t n = ReadFullAt(src, block, static_cast<std::uint64_t>(in), srcPath);
        if (n == 0) break;
        if (hash) hash->Add(reinterpret_cast<const char*>(block.data()), n);
        WriteAroundCacheAt(dst, block.first(n), static_cast<std::uint64_t>(out), dstPath, direct);
        in += static_cast<loff_t>(n);
        out += static_cast<loff_t>(n);
        remaining -= n;
        state.Count(n);
    }
    return length - remaining;
}

// Copies the data of a file with holes extent by extent, so the copy keeps
// its holes and does not grow on disk.
void CopySparse(CopyState& state, int src, int dst, off_t size, const std::string& srcPath,
                const std::string& dstPath, DataHash* hash) {
    for (off_t pos = 0; pos < size;) {
        off_t data = ::lseek(src, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) ThrowSystemError(errno, srcPath);
        off_t hole = ::lseek(src, data, SEEK_HOLE);
        if (hole < 0) ThrowSystemError(errno, srcPath);
        hole = std::min(hole, size);
        if (hash) hash->AddZeros(static_cast<std::uint64_t>(std::max<off_t>(data - pos, 0)));
        const auto length = static_cast<std::uint64_t>(std::max<off_t>(hole - data, 0));
        if (CopyRange(state, src, dst, data, length, srcPath, dstPath, hash) < length && hash) hash->broken = true;
        pos = std::max(hole, pos + 1);
    }
    if (::ftruncate(dst, size) != 0) ThrowSystemError(errno, dstPath);
    if (hash && hash->bytes < static_cast<std::uint64_t>(size)) hash->AddZeros(static_cast<std::uint64_t>(size) - hash->bytes);
}

// Hashes what a clone put in the copy, read from the copy itself: the
// source may change after the clone.
void HashCopy(int dst, const std::string& dstPath, DataHash& hash) {
    thread_local std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = 0;;) {
        const size_t n = ReadFullAt(dst, std::as_writable_bytes(std::span(buffer)), at, dstPath);
        if (n == 0) return;
        hash.Add(buffer.data(), n);
        at += n;
    }
}

// Records the hash of a complete copy, with the copy's identity as it
// stands now; one that does not cover the whole copy is not recorded.
void RecordHash(int dst, const std::string& dstPath, DataHash& hash) {
    struct stat written {};
    if (::fstat(dst, &written) != 0) ThrowSystemError(errno, dstPath);
    if (!hash.broken && hash.bytes == static_cast<std::uint64_t>(written.st_size))
        RecordWrittenHash(written, hash.sha.HexDigest());
}

std::uint64_t CopyData(CopyState& state, int src, int dst, const struct stat& st, const std::string& srcPath,
                       const std::string& dstPath, DataHash* hash) {
    if (st.st_size == 0) return 0;
    if (!state.cloneUnsupported) {
        if (::ioctl(dst, FICLONE, src) == 0) {
            if (hash) HashCopy(dst, dstPath, *hash);
            state.Count(static_cast<std::uint64_t>(st.st_size));
            return static_cast<std::uint64_t>(st.st_size);
        }
        const int err = errno;
        if (state.options.cloneOnly) ThrowSystemError(err, srcPath);
        if (err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == ENOSYS) state.cloneUnsupported = true;
    }
    if (st.st_blocks * 512 < st.st_size) {
        CopySparse(state, src, dst, st.st_size, srcPath, dstPath, hash);
        return static_cast<std::uint64_t>(st.st_size);
    }
    return CopyRange(state, src, dst, 0, static_cast<std::uint64_t>(st.st_size), srcPath, dstPath, hash);
}

// Reads the source in order, up to the size it had when opened, into the
// sealer: a sealed copy has no holes and no clone to share.
std::uint64_t SealData(CopyState& state, int src, const struct stat& st, const std::string& srcPath,
                       DataSealer& sealer) {
    thread_local std::vector<std::byte> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < static_cast<std::uint64_t>(st.st_size)) {
        const auto want = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) - done, buffer.size());
        const size_t n = ReadFullAt(src, std::span(buffer).first(want), done, srcPath);
        if (n == 0) break;
        sealer.Write(std::span(buffer).first(n));
        done += n;
        state.Count(n);
    }
    return done;
}

[[noreturn]] void ThrowNotCopyable(const std::string& path) {
    ThrowGeneral("'" + path + "' is neither a file, a folder nor a symbolic link and cannot be copied.");
}

// Moves a file of a source the caller consumes: it takes its owner, mode
// and times while only the caller can reach it, then one rename puts it in
// place of whatever file or link stands at `to` (a folder there fails, as
// in a copy). False where it must be copied: another file system, or other
// names of the file, which would share the installed file with them.
bool MoveFile(CopyState& state, int src, const struct stat& st, const Place& from, const Place& to) {
    if (state.moveUnsupported || st.st_nlink != 1) return false;
    ApplyMetadata(src, Wanted(state.options, st), from.path);
    CheckIo(IoOp::kRename, to.path);
    if (::renameat(from.dirFd, from.name.c_str(), to.dirFd, to.name.c_str()) == 0) {
        state.Count(static_cast<std::uint64_t>(st.st_size));
        state.bytes += static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    if (errno != EXDEV) ThrowSystemError(errno, to.path);
    state.moveUnsupported = true;
    return false;
}

void CopyFile(CopyState& state, const Place& from, const Place& to, bool followSource = false) {
    // Non-blocking, so a pipe put in place of the file cannot stall the copy.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followSource ? 0 : O_NOFOLLOW);
    UniqueFd src(OpenSource(from.dirFd, from.name, flags));
    if (src.Get() < 0 && !followSource && Vanished(errno, from.path)) return;
    if (src.Get() < 0) ThrowSystemError(errno, from.path);
    struct stat st {};
    if (::fstat(src.Get(), &st) != 0) ThrowSystemError(errno, from.path);
    if (!S_ISREG(st.st_mode)) ThrowNotCopyable(from.path);
    if (state.options.moveFiles && !followSource && MoveFile(state, src.Get(), st, from, to)) return;
    UniqueFd dst = CreateFile(to, Wanted(state.options, st).st_mode);
    if (state.options.sealer) {
        const auto sealer = state.options.sealer(dst.Get(), to.path);
        const std::uint64_t bytes = SealData(state, src.Get(), st, from.path, *sealer);
        const SealedWrite plain = sealer->Finish();
        ApplyMetadata(dst.Get(), Wanted(state.options, st), to.path);
        struct stat written {};
        if (::fstat(dst.Get(), &written) != 0) ThrowSystemError(errno, to.path);
        RecordSealedWrite(written, plain);
        if (dst.Close() != 0) ThrowSystemError(errno, to.path);
        state.bytes += bytes;
        return;
    }
    std::optional<DataHash> hash;
    if (state.options.recordHashes) hash.emplace();
    std::uint64_t bytes = CopyData(state, src.Get(), dst.Get(), st, from.path, to.path, hash ? &*hash : nullptr);
    ApplyMetadata(dst.Get(), Wanted(state.options, st), to.path);
    if (hash) RecordHash(dst.Get(), to.path, *hash);
    if (dst.Close() != 0) ThrowSystemError(errno, to.path);
    state.bytes += bytes;
}

void CopyLink(const TreeCopyOptions& options, const Place& from, const Place& to, const struct stat& found) {
    const struct stat st = Wanted(options, found);
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlinkat(from.dirFd, from.name.c_str(), target.data(), target.size());
    if (n < 0 && Vanished(errno, from.path)) return;
    if (n < 0) ThrowSystemError(errno, from.path);
    if (static_cast<size_t>(n) >= target.size()) ThrowSystemError(ENAMETOOLONG, from.path);  // grew meanwhile
    target.resize(static_cast<size_t>(n));
    for (bool retried = false; ::symlinkat(target.c_str(), to.dirFd, to.name.c_str()) != 0; retried = true) {
        if (errno != EEXIST || retried) ThrowSystemError(errno, to.path);
        RemoveForReplace(to);
    }
    if (::fchownat(to.dirFd, to.name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
        ThrowSystemError(errno, to.path);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(to.dirFd, to.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ThrowSystemError(errno, to.path);
}

// A folder being copied, with both folders open. The entries under it hold
// it (and so its ancestors) alive; its own owner, mode and times are set
// when the last of them is done, because writing entries changes a
// folder's times.
class DirNode {
public:
    DirNode(CopyState& state, std::shared_ptr<DirNode> parent, UniqueFd src, UniqueFd dst, const struct stat& st,
            std::string srcPath, std::string dstPath)
        : m_state(state),
          m_parent(std::move(parent)),
          m_src(std::move(src)),
          m_dst(std::move(dst)),
          m_st(st),
          m_srcPath(std::move(srcPath)),
          m_dstPath(std::move(dstPath)) {}
    ~DirNode() {
        m_state.Run([&] { ApplyMetadata(m_dst.Get(), Wanted(m_state.options, m_st), m_dstPath); });
    }
    DirNode(const DirNode&) = delete;
    DirNode& operator=(const DirNode&) = delete;

    Place Source(const std::string& name) const { return {m_src.Get(), name, JoinPath(m_srcPath, name)}; }
    Place Destination(const std::string& name) const { return {m_dst.Get(), name, JoinPath(m_dstPath, name)}; }
    int SourceFd() const { return m_src.Get(); }

private:
    CopyState& m_state;
    std::shared_ptr<DirNode> m_parent;
    UniqueFd m_src, m_dst;
    struct stat m_st;
    std::string m_srcPath, m_dstPath;
};
using DirNodePtr = std::shared_ptr<DirNode>;

// Threads that copy files. The queue is short, so few folders stay open at
// once; when it is full the walking thread copies the batch itself.
class CopyPool {
public:
    CopyPool(CopyState& state, unsigned threads) : m_state(state), m_capacity(8 * threads) {
        auto identity = CurrentFsIdentity();
        try {
            for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this, identity] { Work(identity); });
        } catch (...) {
            Close();
            throw;
        }
    }
    // Waits for the queued work to be done.
    ~CopyPool() { Close(); }
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    size_t Threads() const { return m_threads.size(); }

    void Submit(std::function<void()> job) {
        {
            std::lock_guard guard(m_lock);
            if (m_queue.size() < m_capacity) {
                m_queue.push_back(std::move(job));
                m_wake.notify_one();
                return;
            }
        }
        m_state.Run(job);
    }

private:
    void Close() noexcept {
        {
            std::lock_guard guard(m_lock);
            m_closing = true;
        }
        m_wake.notify_all();
        for (auto& t : m_threads) t.join();
    }

    void Work(std::optional<FsIdentity> identity) {
        std::optional<ScopedFsIdentity> as;
        m_state.Run([&] {
            if (identity) as.emplace(*identity);
        });
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(m_lock);
                m_wake.wait(guard, [&] { return m_closing || !m_queue.empty(); });
                if (m_queue.empty()) return;
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // A worker without the caller's identity must not touch files.
            if (identity && !as) continue;
            m_state.Run(job);
        }
    }

    CopyState& m_state;
    const size_t m_capacity;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};

struct Entry {
    std::string name;
    unsigned char type;
};

// The names are read first and the listing closed, so that each open level
// of the walk holds two descriptors and no more.
std::vector<Entry> ReadEntries(int dirFd, const std::string& path) {
    int fd = OpenSource(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowSystemError(errno, path);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        int err = errno;
        ::close(fd);
        ThrowSystemError(err, path);
    }
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) break;
        std::string_view name = e->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
    }
    if (errno != 0) ThrowSystemError(errno, path);
    return entries;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void CopyEntries(CopyState& state, CopyPool& pool, const DirNodePtr& dir, const std::string& srcPath);

void CopySubfolder(CopyState& state, CopyPool& pool, const DirNodePtr& parent, const std::string& name) {
    Place from = parent->Source(name), to = parent->Destination(name);
    int fd = OpenSource(from.dirFd, name, kFolderFlags);
    if (fd < 0 && Vanished(errno, from.path)) return;
    if (fd < 0) ThrowSystemError(errno, from.path);
    UniqueFd src(fd);
    struct stat st {};
    if (::fstat(src.Get(), &st) != 0) ThrowSystemError(errno, from.path);
    if (state.options.exclude && state.options.exclude->first == st.st_dev && state.options.exclude->second == st.st_ino)
        return;
    // Owner only while it fills; its own mode comes last.
    CheckIo(IoOp::kWrite, to.path);
    if (::mkdirat(to.dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) ThrowSystemError(errno, to.path);
    UniqueFd dst(::openat(to.dirFd, name.c_str(), kFolderFlags));
    if (dst.Get() < 0) ThrowSystemError(errno, to.path);
    auto node = std::make_shared<DirNode>(state, parent, std::move(src), std::move(dst), st, from.path, to.path);
    CopyEntries(state, pool, node, from.path);
}

// Files go to the threads in batches of one folder: fewer hand-overs, and
// threads that work in different folders do not queue on one folder's lock
// as they create entries. A folder's files are spread over all threads,
// though, so that a folder of a few large files is copied in parallel too.
size_t BatchSize(size_t files, size_t threads) { return std::clamp<size_t>((files + threads - 1) / threads, 1, 32); }

void SubmitFiles(CopyState& state, CopyPool& pool, const DirNodePtr& dir, std::vector<std::string>& names) {
    if (names.empty()) return;
    pool.Submit([&state, dir, names = std::move(names)] {
        for (const auto& name : names) {
            if (state.Failed()) return;
            CopyFile(state, dir->Source(name), dir->Destination(name));
        }
    });
    names.clear();
}

void CopyEntries(CopyState& state, CopyPool& pool, const DirNodePtr& dir, const std::string& srcPath) {
    auto entries = ReadEntries(dir->SourceFd(), srcPath);
    const size_t batch = BatchSize(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.type == DT_REG; }), pool.Threads());
    std::vector<std::string> files;
    for (auto& entry : entries) {
        if (state.Failed()) return;
        unsigned char type = entry.type;
        struct stat st {};
        if (type != DT_REG && type != DT_DIR) {
            Place from = dir->Source(entry.name);
            if (::fstatat(from.dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (Vanished(errno, from.path)) continue;
                ThrowSystemError(errno, from.path);
            }
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        switch (type) {
        case DT_REG:
            files.push_back(std::move(entry.name));
            if (files.size() >= batch) SubmitFiles(state, pool, dir, files);
            break;
        case DT_DIR: CopySubfolder(state, pool, dir, entry.name); break;
        case DT_LNK: CopyLink(state.options, dir->Source(entry.name), dir->Destination(entry.name), st); break;
        default: ThrowNotCopyable(dir->Source(entry.name).path);
        }
    }
    SubmitFiles(state, pool, dir, files);
}

unsigned ThreadCount(const TreeCopyOptions& options) {
    if (options.threads != 0) return options.threads;
    // Small files spend their time in system calls that wait on the file
    // system; a few threads per core keep it busy.
    return std::clamp(2 * std::thread::hardware_concurrency(), 2u, 8u);
}

}  // namespace

std::uint64_t CopyEntry(int sourceDir, int destinationDir, const std::string& name, const struct stat& st,
                        const std::string& sourcePath, const std::string& destinationPath,
                        const TreeCopyOptions& options) {
    CopyState state(options);
    const Place from{sourceDir, name, sourcePath}, to{destinationDir, name, destinationPath};
    if (S_ISLNK(st.st_mode)) CopyLink(options, from, to, st);
    else if (S_ISREG(st.st_mode)) CopyFile(state, from, to);
    else ThrowNotCopyable(sourcePath);
    return state.bytes;
}

void ApplyFolderMetadata(int dirFd, const std::string& name, const struct stat& st, const std::string& path,
                         const TreeCopyOptions& options) {
    UniqueFd fd(::openat(dirFd, name.c_str(), kFolderFlags));
    if (!fd) ThrowSystemError(errno, path);
    ApplyMetadata(fd.Get(), Wanted(options, st), path);
}

std::uint64_t CopyPath(const std::string& source, const std::string& destination, const TreeCopyOptions& options) {
    struct stat st {};
    if ((options.sourceNotALink ? ::lstat(source.c_str(), &st) : ::stat(source.c_str(), &st)) != 0)
        ThrowSystemError(errno, source);
    if (options.sourceNotALink && !S_ISDIR(st.st_mode))
        ThrowGeneral("'" + source + "' is not a folder (a link or a file stands in its place).");
    CopyState state(options);
    if (S_ISREG(st.st_mode)) {
        CopyFile(state, Place{AT_FDCWD, source, source}, Place{AT_FDCWD, destination, destination}, true);
        return state.bytes;
    }
    if (!S_ISDIR(st.st_mode)) ThrowNotCopyable(source);

    int srcFd = OpenSource(AT_FDCWD, source, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.sourceNotALink ? O_NOFOLLOW : 0));
    if (srcFd < 0) ThrowSystemError(errno, source);
    UniqueFd src(srcFd);
    if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) ThrowSystemError(errno, destination);
    int dstFd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dstFd < 0) ThrowSystemError(errno, destination);
    {
        CopyPool pool(state, ThreadCount(options));
        auto root = std::make_shared<DirNode>(state, nullptr, std::move(src), UniqueFd(dstFd), st, source, destination);
        state.Run([&] { CopyEntries(state, pool, root, source); });
        // The pool's end waits for the queued files; the last of them
        // finishes the folders.
    }
    state.RethrowIfFailed();
    state.ThrowIfStopped();
    return state.bytes;
}

}  // namespace ZRSTD

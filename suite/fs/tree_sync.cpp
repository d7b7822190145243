#include "fs/tree_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "fs/tree_walk.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/unique_fd.h"

namespace ZRSTD {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// How long before the record an entry's stamp puts it in doubt: the
// coarsest stamps of a local file system (whole seconds on small ext4
// inodes, two seconds on FAT) and the lag of the kernel's coarse clock.
constexpr std::int64_t kDoubtNs = 3'000'000'000;

std::int64_t Ns(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::int64_t NowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Ns(now);
}

struct Stamp {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    off_t size;
    std::int64_t mtime, ctime;

    explicit Stamp(const struct stat& st)
        : dev(st.st_dev), ino(st.st_ino), mode(st.st_mode), size(st.st_size), mtime(Ns(st.st_mtim)), ctime(Ns(st.st_ctim)) {}
    bool operator==(const Stamp&) const = default;
};

std::string Child(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

}  // namespace

struct TreeRecord::Data {
    std::int64_t startNs = 0;
    std::unordered_map<std::string, Stamp> entries;  // by path below the root; "" is the root

    // The entry is what the record saw of it, beyond doubt.
    bool Unchanged(const std::string& path, const struct stat& st) const {
        auto it = entries.find(path);
        if (it == entries.end() || !(it->second == Stamp(st))) return false;
        const std::int64_t recent = startNs - kDoubtNs;
        return it->second.ctime < recent && it->second.mtime < recent;
    }

    void Walk(int dirFd, const std::string& prefix, const std::string& shown) {
        for (const std::string& name : ListFolder(dirFd, shown)) {
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // deleted meanwhile: the second pass sees it gone
                ThrowSystemError(errno, shown + "/" + name);
            }
            const std::string path = Child(prefix, name);
            entries.emplace(path, Stamp(st));
            if (!S_ISDIR(st.st_mode)) continue;
            UniqueFd sub{::openat(dirFd, name.c_str(), kFolderFlags)};
            if (!sub) {
                // Gone or replaced meanwhile: left out of the record, so copied again.
                if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                    entries.erase(path);
                    continue;
                }
                ThrowSystemError(errno, shown + "/" + name);
            }
            Walk(sub.Get(), path, shown + "/" + name);
        }
    }
};

TreeRecord::TreeRecord() : m_data(std::make_unique<Data>()) {}
TreeRecord::~TreeRecord() = default;
TreeRecord::TreeRecord(TreeRecord&&) noexcept = default;
TreeRecord& TreeRecord::operator=(TreeRecord&&) noexcept = default;
std::size_t TreeRecord::Entries() const { return m_data->entries.size(); }

TreeRecord RecordTree(const std::string& root) {
    TreeRecord record;
    record.m_data->startNs = NowNs();
    UniqueFd fd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd) {
        if (errno == ENOENT) return record;
        ThrowSystemError(errno, root);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ThrowSystemError(errno, root);
    record.m_data->entries.emplace("", Stamp(st));
    record.m_data->Walk(fd.Get(), "", root);
    return record;
}

// One second pass over a tree and its copy.
struct TreeSyncPass {
    const TreeRecord::Data& record;
    const TreeCopyOptions& options;
    TreeSyncStats stats;

    // Removes the entry `name` of the copy's folder `dir`, whatever it is.
    void Remove(int dir, const std::string& name, const std::string& shown) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;
            ThrowSystemError(errno, shown);
        }
        CheckIo(IoOp::kRemove, shown);
        if (S_ISDIR(st.st_mode)) DeletePath(shown);
        else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) ThrowSystemError(errno, shown);
        ++stats.removed;
    }

    // Brings the copy's folder `dst` in line with the source folder `src`;
    // returns whether the copy's folder itself was written (an entry made
    // or removed), which changes its times.
    bool Folder(int src, int dst, const std::string& prefix, const std::string& srcShown, const std::string& dstShown,
                bool changed) {
        bool written = false;
        const std::vector<std::string> names = ListFolder(src, srcShown);
        for (const std::string& name : names) {
            ++stats.listed;
            // Most entries are unchanged files: only their path below the
            // root is made for them.
            const std::string path = Child(prefix, name);
            struct stat st {};
            if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) ThrowSystemError(errno, srcShown + "/" + name);
                Remove(dst, name, dstShown + "/" + name);
                written = true;
                continue;
            }
            const bool same = record.Unchanged(path, st);
            if (!S_ISDIR(st.st_mode) && same) continue;
            const std::string from = srcShown + "/" + name, to = dstShown + "/" + name;
            if (S_ISDIR(st.st_mode)) {
                written |= SubFolder(src, dst, name, st, path, from, to, same);
                continue;
            }
            struct stat there {};
            if (::fstatat(dst, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode))
                Remove(dst, name, to);
            stats.bytes += CopyEntry(src, dst, name, st, from, to, options);
            ++stats.copied;
            written = true;
        }
        // A folder whose source did not change has the entries the first
        // pass copied; one that changed may have lost some.
        if (!changed) return written;
        for (const std::string& name : ListFolder(dst, dstShown)) {
            if (std::binary_search(names.begin(), names.end(), name)) continue;
            Remove(dst, name, dstShown + "/" + name);
            written = true;
        }
        return written;
    }

    bool SubFolder(int src, int dst, const std::string& name, const struct stat& st, const std::string& path,
                   const std::string& from, const std::string& to, bool same) {
        UniqueFd sub{::openat(src, name.c_str(), kFolderFlags)};
        if (!sub) {
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) ThrowSystemError(errno, from);
            Remove(dst, name, to);  // gone meanwhile
            return true;
        }
        bool made = false;
        struct stat there {};
        if (::fstatat(dst, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(there.st_mode)) {
            Remove(dst, name, to);
            made = true;
        }
        if (::mkdirat(dst, name.c_str(), 0700) == 0) made = true;
        else if (errno != EEXIST) ThrowSystemError(errno, to);
        UniqueFd copy{::openat(dst, name.c_str(), kFolderFlags)};
        if (!copy) ThrowSystemError(errno, to);
        const bool written = Folder(sub.Get(), copy.Get(), path, from, to, !same || made);
        if (!same || made || written) ApplyFolderMetadata(dst, name, st, to, options);
        return made;
    }
};

TreeSyncStats SyncTree(const std::string& root, const std::string& destination, const TreeRecord& record,
                       const TreeCopyOptions& options) {
    TreeSyncPass pass{*record.m_data, options, {}};
    CreateDirectories(destination);
    UniqueFd dst{::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dst) ThrowSystemError(errno, destination);
    UniqueFd src{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!src) {
        if (errno != ENOENT) ThrowSystemError(errno, root);
        for (const std::string& name : ListFolder(dst.Get(), destination))
            pass.Remove(dst.Get(), name, destination + "/" + name);
        return pass.stats;
    }
    struct stat st {};
    if (::fstat(src.Get(), &st) != 0) ThrowSystemError(errno, root);
    const bool same = record.m_data->Unchanged("", st);
    const bool written = pass.Folder(src.Get(), dst.Get(), "", root, destination, !same);
    if (!same || written) ApplyFolderMetadata(AT_FDCWD, destination, st, destination, options);
    return pass.stats;
}

}  // namespace ZRSTD

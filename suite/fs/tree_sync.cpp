#include "fs/tree_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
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

std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool Covers(const std::string& folder, const std::string& path) {
    return folder.empty() || path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// The folder `path` below the open folder `root`, opened one name at a time
// without following links; none when it is not there (any more).
UniqueFd OpenBelow(int root, const std::string& path) {
    UniqueFd fd{::fcntl(root, F_DUPFD_CLOEXEC, 0)};
    for (std::size_t start = 0; fd && start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        fd = UniqueFd{::openat(fd.Get(), path.substr(start, end - start).c_str(), kFolderFlags)};
        start = end + 1;
    }
    return fd;
}

}  // namespace

struct TreeRecord::Data {
    std::int64_t startNs = 0;
    std::unordered_map<std::string, Stamp> entries;  // by path below the root; "" is the root
    std::vector<std::string> multiLinks;             // files with more than one name
    // Files by inode, for the second pass to find the names of an inode
    // without going through every entry while the writers are held.
    std::unordered_multimap<ino_t, const std::string*> files;

    std::vector<std::string> NamesOf(const std::vector<ino_t>& inodes) const {
        std::vector<std::string> names;
        for (const ino_t ino : inodes) {
            auto [from, to] = files.equal_range(ino);
            for (auto it = from; it != to; ++it) names.push_back(*it->second);
        }
        return names;
    }

    // The same folder or file as the record saw there (whatever it holds now).
    bool SameObject(const std::string& path, const struct stat& st) const {
        auto it = entries.find(path);
        return it != entries.end() && it->second.ino == st.st_ino && it->second.dev == st.st_dev &&
               (it->second.mode & S_IFMT) == (st.st_mode & S_IFMT);
    }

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
            const auto [entry, added] = entries.emplace(path, Stamp(st));
            if (S_ISREG(st.st_mode)) files.emplace(st.st_ino, &entry->first);
            if (S_ISREG(st.st_mode) && st.st_nlink > 1) multiLinks.push_back(path);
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

    // Copies the file, link or other non-folder `name` again.
    void File(int src, int dst, const std::string& name, const struct stat& st, const std::string& from,
              const std::string& to) {
        struct stat there {};
        if (::fstatat(dst, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode))
            Remove(dst, name, to);
        stats.bytes += CopyEntry(src, dst, name, st, from, to, options);
        ++stats.copied;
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
            File(src, dst, name, st, from, to);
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

namespace {

// How an entry named for the guided pass is looked at.
enum Look { kCompare, kChanged, kArrived };

// The guided second pass: the entries a journal named, and the files with
// several names.
struct GuidedPass : TreeSyncPass {
    std::vector<std::string> whole;  // folders compared whole already

    // Brings the entry `name` of the folder `prefix` in line; returns whether
    // the copy's folder was written.
    bool Entry(int src, int dst, const std::string& prefix, const std::string& name, Look look,
               const std::string& srcShown, const std::string& dstShown) {
        ++stats.listed;
        const std::string path = Child(prefix, name), from = srcShown + "/" + name, to = dstShown + "/" + name;
        struct stat st {};
        if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ThrowSystemError(errno, from);
            const std::uint64_t before = stats.removed;
            Remove(dst, name, to);
            return stats.removed != before;
        }
        if (S_ISDIR(st.st_mode)) {
            struct stat there {};
            // A folder that stayed where it was: the journal names what
            // changed inside it. Only its own metadata may have changed.
            if (look != kArrived && record.SameObject(path, st) &&
                ::fstatat(dst, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) {
                ApplyFolderMetadata(dst, name, st, to, options);
                return false;
            }
            whole.push_back(path);
            return SubFolder(src, dst, name, st, path, from, to, false);
        }
        if (look == kCompare && record.Unchanged(path, st)) return false;
        File(src, dst, name, st, from, to);
        return true;
    }
};

}  // namespace

TreeSyncStats SyncTreeChanges(const std::string& root, const std::string& destination, const TreeRecord& record,
                              const TreeChanges& changes, const TreeCopyOptions& options) {
    const TreeRecord::Data& data = *record.m_data;
    GuidedPass pass{{data, options, {}}, {}};
    UniqueFd src{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    UniqueFd dst{::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat rootSt {};
    // A root that came, went or was replaced is compared whole.
    bool whole = changes.whole || !src || !dst || ::fstat(src.Get(), &rootSt) != 0 ||
                       !data.SameObject("", rootSt);
    auto compareWhole = [&] {
        const TreeSyncStats all = SyncTree(root, destination, record, options);
        pass.stats.listed += all.listed;
        pass.stats.copied += all.copied;
        pass.stats.removed += all.removed;
        pass.stats.bytes += all.bytes;
    };

    // What to look at, by folder: the journal's names, and the names of
    // files with several links (a write through any of them, even one
    // outside the tree, changes them all), compared by their stamps.
    struct Folder {
        bool all = false;
        std::map<std::string, Look> names;
    };
    std::map<std::string, Folder> work;
    if (whole) {
        compareWhole();
        if (!src || !dst) return pass.stats;
    } else {
        for (const auto& [path, folder] : changes.folders) {
            Folder& f = work[path];
            f.all = folder.all;
            for (const auto& [name, arrived] : folder.names) f.names[name] = arrived ? kArrived : kChanged;
        }
        for (const std::vector<std::string>& paths : {data.multiLinks, data.NamesOf(changes.inodes)})
            for (const std::string& path : paths) work[Parent(path)].names.try_emplace(Base(path), kCompare);
    }
    // Files written through a shared mapping: their times need not have
    // moved (a page written again before it was written out), so even the
    // whole comparison copies them again.
    for (const std::string& path : data.NamesOf(changes.mapped)) {
        Look& look = work[Parent(path)].names.try_emplace(Base(path), kChanged).first->second;
        look = std::max(look, kChanged);
    }

    // Parents come before what is below them.
    for (const auto& [folder, look] : work) {
        if (std::any_of(pass.whole.begin(), pass.whole.end(), [&](const auto& w) { return Covers(w, folder); }))
            continue;
        UniqueFd from = OpenBelow(src.Get(), folder);
        if (!from) continue;  // gone or moved: the events of its folder say so
        UniqueFd to = OpenBelow(dst.Get(), folder);
        const std::string srcShown = folder.empty() ? root : root + "/" + folder;
        const std::string dstShown = folder.empty() ? destination : destination + "/" + folder;
        if (!to) {
            // Not in the copy, though no folder above it arrived: in doubt.
            if (!whole) compareWhole();
            whole = true;
            continue;
        }
        std::map<std::string, Look> names = look.names;
        if (look.all) {
            for (const std::string& name : ListFolder(from.Get(), srcShown)) names.try_emplace(name, kChanged);
            for (const std::string& name : ListFolder(to.Get(), dstShown)) names.try_emplace(name, kChanged);
        }
        for (const auto& [name, how] : names) pass.Entry(from.Get(), to.Get(), folder, name, how, srcShown, dstShown);
        // Its times, once its entries are written.
        struct stat st {};
        if (::fstat(from.Get(), &st) != 0) ThrowSystemError(errno, srcShown);
        if (folder.empty()) {
            ApplyFolderMetadata(AT_FDCWD, destination, st, destination, options);
        } else {
            UniqueFd parent = OpenBelow(dst.Get(), Parent(folder));
            if (!parent) ThrowSystemError(ENOENT, dstShown);
            ApplyFolderMetadata(parent.Get(), Base(folder), st, dstShown, options);
        }
    }
    return pass.stats;
}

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

/*
 * Turns a finished backup folder into its sealed form and back. SealBackupFolder walks the folder,
 * takes the plain size and hash of each file already sealed as it was written, seals the rest with
 * a key from fresh key-derivation parameters, and puts back the folder times the sealing changed;
 * its map feeds the manifest. Unseal walks a backup, looks each name up in the sorted manifest,
 * makes folders and links itself and hands files to two workers that decrypt, hash and write them,
 * keeping a copy only when it matches. Folder modes and times are applied last, deepest first.
 */
#include "manifest/sealed_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fs/tree_walk.h"
#include "fs/written_hashes.h"
#include "manifest/sealed_output.h"
#include "seal/sealed_file.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/sha256.h"
#include "std/text_escape.h"
#include "std/trace.h"
#include "std/unique_fd.h"
#include "std/work_pool.h"

namespace ZRBK {
namespace {

// One MiB: the block each file is read, sealed, hashed and written in.
constexpr std::size_t kBlock = 1 << 20;

// The seal's reader and writer take their blocks as std::uint8_t.
std::size_t ReadBlock(int fd, std::span<std::uint8_t> into, const std::string& path) {
    // Returns the bytes read, zero only at the end of the file, which is what ends the read loops
    // below.
    return ZRSTD::ReadFull(fd, std::as_writable_bytes(into), path);
}

// A file being written, removed unless it was kept.
class NewFile {
public:
    NewFile(ZRSTD::UniqueFd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    // A copy that throws before Keep leaves nothing behind in the target.
    ~NewFile() {
        if (!m_kept) ::unlink(m_path.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    int Fd() const noexcept { return m_fd.Get(); }
    const std::string& Path() const noexcept { return m_path; }
    void Keep() noexcept { m_kept = true; }

private:
    ZRSTD::UniqueFd m_fd;
    std::string m_path;
    bool m_kept = false;
};

// O_NOFOLLOW makes a link put in the file's place fail to open, and O_NONBLOCK keeps a pipe put
// there from blocking the open; fstat then shows what was really opened.
PlainFacts SealFile(const std::string& path, const ZRSTD::SecureBytes& key) {
    ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, path);
    ZRSTD::UniqueFd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (!in || ::fstat(in.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    // The walk saw a regular file here; anything else now means the folder changed under the run.
    if (!S_ISREG(st.st_mode)) ZRSTD::ThrowGeneral("'" + path + "' changed while it was sealed.");
    SealedOutput out(path, key);
    std::vector<std::uint8_t> block(kBlock);
    while (const std::size_t n = ReadBlock(in.Get(), block, path)) out.Write({block.data(), n});
    ZRSTD::SealedWrite written = out.Commit(&st);
    return {written.plainSize, std::move(written.plainSha256)};
}

// One file of the backup on its way into a plain copy: opened, and its
// copy made, by the walk that found it (which follows no link); its data
// moved by a worker.
class PlainFileCopy {
public:
    // Runs on the walking thread, so a file that cannot be opened fails the walk itself. The
    // source is opened by its folder's descriptor and name, which resolves no link. O_EXCL with
    // O_NOFOLLOW refuses a target that already exists, link or not, and 0600 holds until TakeOver
    // sets the kept mode.
    PlainFileCopy(const ZRSTD::TreeEntry& from, const ManifestEntry& listed, std::string to, unsigned mode)
        : m_listed(listed), m_mode(mode) {
        ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, listed.path);
        m_in.Reset(::openat(from.dirFd, from.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!m_in || ::fstat(m_in.Get(), &m_st) != 0) ZRSTD::ThrowSystemError(errno, listed.path);
        if (!S_ISREG(m_st.st_mode)) ZRSTD::ThrowGeneral("'" + listed.path + "' is not a regular file.");
        ZRSTD::UniqueFd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (!out) ZRSTD::ThrowSystemError(errno, to);
        m_out.emplace(std::move(out), std::move(to));
    }

    // Opens the file when it is sealed, and checks it against its manifest
    // entry; the copy is kept only when it matches.
    void Run(ZRSEAL::RunKey key) {
        const std::string& to = m_out->Path();
        // Only an 's' entry is read through the seal; an 'f' entry's bytes are taken as they are.
        std::optional<ZRSEAL::Reader> reader;
        if (m_listed.type == 's')
            reader.emplace(key, [&](std::span<std::uint8_t> b) { return ReadBlock(m_in.Get(), b, m_listed.path); },
                           m_listed.path);
        ZRSTD::Sha256 hash;
        std::uint64_t size = 0;
        const ZRSTD::DirectBuffer buffer(kBlock);
        const std::span block(reinterpret_cast<std::uint8_t*>(buffer.Bytes().data()), buffer.Bytes().size());
        // The files of the folders move into the installation unread: they
        // are written around the page cache, in whole blocks.
        bool direct = m_listed.path.find('/') != std::string::npos;
        // Each block is filled before it is written, so every write but the last is a whole block:
        // 2.5 MiB of data is written as 1 MiB at 0, 1 MiB at 1048576 and 0.5 MiB at 2097152.
        for (bool end = false; !end;) {
            std::size_t filled = 0;
            while (filled < block.size()) {
                const auto rest = block.subspan(filled);
                const std::size_t n = reader ? reader->Read(rest) : ReadBlock(m_in.Get(), rest, m_listed.path);
                if (n == 0) {
                    end = true;
                    break;
                }
                filled += n;
            }
            // A file whose length is a whole number of blocks ends with an empty pass that writes
            // nothing.
            if (filled == 0) break;
            hash.Update(block.data(), filled);
            ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, to);
            ZRSTD::WriteAroundCacheAt(m_out->Fd(), std::as_bytes(block.first(filled)), size, to, direct);
            size += filled;
        }
        // The manifest holds the plain facts, so a sealed file is judged by its decrypted data; a
        // mismatch throws before Keep and the copy is removed.
        if (size != m_listed.size || hash.HexDigest() != m_listed.sha256)
            ZRSTD::ThrowGeneral("'" + m_listed.path + "' differs from the manifest.");
        TakeOver(m_out->Fd(), m_mode, m_st, to);
        m_out->Keep();
    }

private:
    // Points into the manifest's entries, which must outlive the copy; Unseal waits for its
    // workers before it returns.
    const ManifestEntry& m_listed;
    unsigned m_mode;
    ZRSTD::UniqueFd m_in;
    struct stat m_st {};
    std::optional<NewFile> m_out;
};

// Two files at a time: opening a sealed file (decompression, decryption)
// and hashing are work for a core each. Each worker holds one block and a
// reader's few chunks; two more files wait open.
constexpr unsigned kCopyWorkers = 2;

}  // namespace

// Judges a file by its header and size alone: one that cannot be opened, is not regular, is
// shorter than a header or fails the layout check is not whole. Its content is not read.
bool IsWholeSealedFile(int dirFd, const char* name, const std::string& path) {
    ZRSTD::UniqueFd fd{::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    std::array<std::uint8_t, ZRSEAL::kHeaderSize> header{};
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::pread(fd.Get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        return false;
    try {
        ZRSEAL::CheckLayout(header, static_cast<std::uint64_t>(st.st_size), path);
        return true;
    } catch (const ZRSTD::Error&) {
        return false;
    }
}

// A file shorter than a header is judged by the bytes it has; an empty file or one that cannot be
// opened does not look sealed.
bool LooksSealedFile(const std::string& path) noexcept {
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    std::array<std::uint8_t, ZRSEAL::kHeaderSize> start{};
    const ssize_t n = fd ? ::pread(fd.Get(), start.data(), start.size(), 0) : -1;
    return n > 0 && ZRSEAL::LooksSealed({start.data(), static_cast<std::size_t>(n)});
}

SealedFiles SealBackupFolder(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys,
                             const std::vector<std::string>& keepPlain) {
    ZRSTD::Measure measure("ZRBACKUP", "SealBackupFolder");
    // A backup seals under new parameters; Unseal derives its key from the parameters the manifest
    // names.
    const ZRSTD::SecureBytes key = SealingKey(password, keys.NewParams(), keys);
    std::vector<std::string> files;
    std::vector<std::pair<std::string, struct stat>> folders;
    SealedFiles sealed;
    ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
        if (S_ISDIR(e.st.st_mode)) folders.emplace_back(e.path, e.st);
        // keepPlain holds exact paths relative to the folder; those files stay plain and out of
        // the returned map.
        if (!S_ISREG(e.st.st_mode) || std::find(keepPlain.begin(), keepPlain.end(), e.path) != keepPlain.end()) return;
        // A file sealed as it was written is known by its stat and not read again.
        if (auto written = ZRSTD::FindSealedWrite(e.st)) sealed[e.path] = {written->plainSize, std::move(written->plainSha256)};
        else files.push_back(e.path);
    });
    const std::size_t asWritten = sealed.size();
    for (const std::string& path : files) {
        ZRSTD::Trace(4, "ZRBACKUP", "SealBackupFolder: sealing '{}', written plain", ZRSTD::EscapeControl(path));
        sealed[path] = SealFile(ZRSTD::JoinPath(folder, path), key);
    }
    // Nothing sealed now means no rename touched a folder, so their times are left as they are.
    if (files.empty()) {
        ZRSTD::Trace(4, "ZRBACKUP", "SealBackupFolder: all {} files of '{}' were sealed as written", asWritten, folder);
        return sealed;
    }
    // Each rename touched its folder: the folders get their times back.
    for (const auto& [path, st] : folders) {
        // The times are those the walk saw, before any file was sealed.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        const std::string full = ZRSTD::JoinPath(folder, path);
        if (::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ZRSTD::ThrowSystemError(errno, full);
    }
    ZRSTD::Trace(4, "ZRBACKUP", "SealBackupFolder: {} files sealed as written, {} sealed now in '{}'", asWritten,
                 files.size(), folder);
    return sealed;
}

void Unseal(const std::string& folder, const Manifest& manifest, std::string_view password, ZRCMPWD::RunKeys& keys,
            const std::string& to, const UnsealScope& scope) {
    ZRSTD::Measure measure("ZRBACKUP", "Unseal");
    const ZRSTD::SecureBytes key = SealingKey(password, manifest.kdf, keys);
    // Example: a listed mode of 04755 is kept whole, or cut to 0700 when only the owner is to have
    // access.
    const unsigned keptBits = scope.ownerOnly ? 0700 : 07777;
    // The binary search relies on the entries being sorted by path in byte order; a name the
    // manifest does not list fails the whole run.
    auto listed = [&](const std::string& p) -> const ManifestEntry& {
        auto it = std::lower_bound(manifest.entries.begin(), manifest.entries.end(), p,
                                   [](const ManifestEntry& a, const std::string& b) { return a.path < b; });
        if (it == manifest.entries.end() || it->path != p) ZRSTD::ThrowGeneral("'" + p + "' is not in the manifest.");
        return *it;
    };
    bool found = false;
    std::vector<std::pair<const ManifestEntry*, struct stat>> folders;
    ZRSTD::WorkPool workers(kCopyWorkers, kCopyWorkers);
    // Every name comes from this walk, which follows no link, and every
    // entry is created new below folders made here: nothing is written
    // through a link, whatever the manifest or the folder names.
    ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
        // The manifest itself is never restored; with `only`, every other path is passed over.
        if (e.path == kManifestFile || (!scope.only.empty() && e.path != scope.only)) return;
        const ManifestEntry& entry = listed(e.path);
        const bool file = S_ISREG(e.st.st_mode) && (entry.type == 'f' || entry.type == 's');
        if (!scope.only.empty()) {
            if (!file) ZRSTD::ThrowGeneral("'" + e.path + "' is not a file.");
            // A single file is copied on this thread into `to` under its own name, not its path in
            // the backup.
            PlainFileCopy(e, entry, ZRSTD::JoinPath(to, e.name), entry.mode & keptBits).Run(AsRunKey(key));
            found = true;
            return;
        }
        const std::string path = ZRSTD::JoinPath(to, e.path);
        if (S_ISDIR(e.st.st_mode) && entry.type == 'd') {
            // Made owner-only so it can be filled; its listed mode and times come after the
            // workers finish.
            if (::mkdir(path.c_str(), 0700) != 0) ZRSTD::ThrowSystemError(errno, path);
            folders.emplace_back(&entry, e.st);
        } else if (S_ISLNK(e.st.st_mode) && entry.type == 'l') {
            if (::symlink(entry.target.c_str(), path.c_str()) != 0) ZRSTD::ThrowSystemError(errno, path);
            const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
            // EPERM is let pass, as it is for a process that may not give files away; any other
            // failure throws.
            if (::lchown(path.c_str(), e.st.st_uid, e.st.st_gid) != 0 && errno != EPERM)
                ZRSTD::ThrowSystemError(errno, path);
            if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                ZRSTD::ThrowSystemError(errno, path);
        } else if (file) {
            // Held by a shared pointer so the task can be copied into the pool; both files are
            // already open when it is queued.
            auto copy = std::make_shared<PlainFileCopy>(e, entry, path, entry.mode & keptBits);
            workers.Submit([copy, runKey = AsRunKey(key)] { copy->Run(runKey); });
        } else {
            ZRSTD::ThrowGeneral("'" + e.path + "' is not what the manifest lists.");
        }
    });
    workers.Finish();
    // found is set only on the `only` path.
    if (!scope.only.empty() && !found) ZRSTD::ThrowGeneral("'" + ZRSTD::EscapeControl(scope.only) + "' is not a file of the backup.");
    // Deepest first: filling a folder changed its time.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::string path = ZRSTD::JoinPath(to, it->first->path);
        // O_DIRECTORY with O_NOFOLLOW refuses anything at that name that is not a folder.
        ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!fd) ZRSTD::ThrowSystemError(errno, path);
        TakeOver(fd.Get(), it->first->mode & keptBits, it->second, path);
    }
}

}  // namespace ZRBK

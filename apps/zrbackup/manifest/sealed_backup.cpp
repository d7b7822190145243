#include "manifest/sealed_backup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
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

namespace ZRBK {
namespace {

constexpr std::size_t kBlock = 1 << 20;

// The seal's reader and writer take their blocks as std::uint8_t.
std::size_t ReadBlock(int fd, std::span<std::uint8_t> into, const std::string& path) {
    return ZRSTD::ReadFull(fd, std::as_writable_bytes(into), path);
}

// Gives `fd` the mode, owner and times a file or folder had.
// A file being written, removed unless it was kept.
class NewFile {
public:
    NewFile(ZRSTD::UniqueFd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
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

PlainFacts SealFile(const std::string& path, const ZRSTD::SecureBytes& key) {
    ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, path);
    ZRSTD::UniqueFd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (!in || ::fstat(in.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    if (!S_ISREG(st.st_mode)) ZRSTD::ThrowGeneral("'" + path + "' changed while it was sealed.");
    SealedOutput out(path, key);
    std::vector<std::uint8_t> block(kBlock);
    while (const std::size_t n = ReadBlock(in.Get(), block, path)) out.Write({block.data(), n});
    ZRSTD::SealedWrite written = out.Commit(&st);
    return {written.plainSize, std::move(written.plainSha256)};
}

// Copies one file of the backup into the unsealed copy, opening it when it
// is sealed, and checks it against its manifest entry.
void CopyPlain(const ZRSTD::TreeEntry& from, const ManifestEntry& listed, ZRSEAL::RunKey key, const std::string& to,
               unsigned mode) {
    ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, listed.path);
    ZRSTD::UniqueFd in{::openat(from.dirFd, from.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (!in || ::fstat(in.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, listed.path);
    if (!S_ISREG(st.st_mode)) ZRSTD::ThrowGeneral("'" + listed.path + "' is not a regular file.");
    ZRSTD::UniqueFd outFd{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!outFd) ZRSTD::ThrowSystemError(errno, to);
    NewFile out(std::move(outFd), to);

    std::optional<ZRSEAL::Reader> reader;
    if (listed.type == 's')
        reader.emplace(key, [&](std::span<std::uint8_t> b) { return ReadBlock(in.Get(), b, listed.path); }, listed.path);
    ZRSTD::Sha256 hash;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> block(kBlock);
    for (;;) {
        const std::size_t n = reader ? reader->Read(block) : ReadBlock(in.Get(), block, listed.path);
        if (n == 0) break;
        hash.Update(block.data(), n);
        size += n;
        ZRSTD::WriteAll(out.Fd(), std::as_bytes(std::span(block.data(), n)), to);
    }
    if (size != listed.size || hash.HexDigest() != listed.sha256)
        ZRSTD::ThrowGeneral("'" + listed.path + "' differs from the manifest.");
    TakeOver(out.Fd(), mode, st, to);
    out.Keep();
}

// A run that was killed leaves its copy behind: each copy is named after
// the process that made it.
void RemoveAbandonedCopies(const std::string& root) {
    ZRSTD::UniqueFd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir) return;
    for (const std::string& name : ZRSTD::ListFolder(dir.Get(), root)) {
        const long pid = std::strtol(name.c_str(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ZRSTD::DeletePath(ZRSTD::JoinPath(root, name));
    }
}

}  // namespace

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

bool LooksSealedFile(const std::string& path) noexcept {
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    std::array<std::uint8_t, ZRSEAL::kHeaderSize> start{};
    const ssize_t n = fd ? ::pread(fd.Get(), start.data(), start.size(), 0) : -1;
    return n > 0 && ZRSEAL::LooksSealed({start.data(), static_cast<std::size_t>(n)});
}

std::string UnsealedRoot() { return ZRSTD::JoinPath(ZRSTD::GetSuiteRoot(), "unsealed"); }

SealedFiles SealBackupFolder(const std::string& folder, std::string_view password, ZRCMPWD::RunKeys& keys,
                             const std::vector<std::string>& keepPlain) {
    ZRSTD::Measure measure("ZRBACKUP", "SealBackupFolder");
    const ZRSTD::SecureBytes key = SealingKey(password, keys.NewParams(), keys);
    std::vector<std::string> files;
    std::vector<std::pair<std::string, struct stat>> folders;
    SealedFiles sealed;
    ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
        if (S_ISDIR(e.st.st_mode)) folders.emplace_back(e.path, e.st);
        if (!S_ISREG(e.st.st_mode) || std::find(keepPlain.begin(), keepPlain.end(), e.path) != keepPlain.end()) return;
        if (auto written = ZRSTD::FindSealedWrite(e.st)) sealed[e.path] = {written->plainSize, std::move(written->plainSha256)};
        else files.push_back(e.path);
    });
    const std::size_t asWritten = sealed.size();
    for (const std::string& path : files) {
        ZRSTD::Trace(4, "ZRBACKUP", "SealBackupFolder: sealing '{}', written plain", ZRSTD::EscapeControl(path));
        sealed[path] = SealFile(ZRSTD::JoinPath(folder, path), key);
    }
    if (files.empty()) {
        ZRSTD::Trace(4, "ZRBACKUP", "SealBackupFolder: all {} files of '{}' were sealed as written", asWritten, folder);
        return sealed;
    }
    // Each rename touched its folder: the folders get their times back.
    for (const auto& [path, st] : folders) {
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
    const unsigned keptBits = scope.ownerOnly ? 0700 : 07777;
    auto listed = [&](const std::string& p) -> const ManifestEntry& {
        auto it = std::lower_bound(manifest.entries.begin(), manifest.entries.end(), p,
                                   [](const ManifestEntry& a, const std::string& b) { return a.path < b; });
        if (it == manifest.entries.end() || it->path != p) ZRSTD::ThrowGeneral("'" + p + "' is not in the manifest.");
        return *it;
    };
    bool found = false;
    std::vector<std::pair<const ManifestEntry*, struct stat>> folders;
    // Every name comes from this walk, which follows no link, and every
    // entry is created new below folders made here: nothing is written
    // through a link, whatever the manifest or the folder names.
    ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
        if (e.path == kManifestFile || (!scope.only.empty() && e.path != scope.only)) return;
        const ManifestEntry& entry = listed(e.path);
        const bool file = S_ISREG(e.st.st_mode) && (entry.type == 'f' || entry.type == 's');
        if (!scope.only.empty()) {
            if (!file) ZRSTD::ThrowGeneral("'" + e.path + "' is not a file.");
            CopyPlain(e, entry, AsRunKey(key), ZRSTD::JoinPath(to, e.name), entry.mode & keptBits);
            found = true;
            return;
        }
        const std::string path = ZRSTD::JoinPath(to, e.path);
        if (S_ISDIR(e.st.st_mode) && entry.type == 'd') {
            if (::mkdir(path.c_str(), 0700) != 0) ZRSTD::ThrowSystemError(errno, path);
            folders.emplace_back(&entry, e.st);
        } else if (S_ISLNK(e.st.st_mode) && entry.type == 'l') {
            if (::symlink(entry.target.c_str(), path.c_str()) != 0) ZRSTD::ThrowSystemError(errno, path);
            const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
            if (::lchown(path.c_str(), e.st.st_uid, e.st.st_gid) != 0 && errno != EPERM)
                ZRSTD::ThrowSystemError(errno, path);
            if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                ZRSTD::ThrowSystemError(errno, path);
        } else if (file) {
            CopyPlain(e, entry, AsRunKey(key), path, entry.mode & keptBits);
        } else {
            ZRSTD::ThrowGeneral("'" + e.path + "' is not what the manifest lists.");
        }
    });
    if (!scope.only.empty() && !found) ZRSTD::ThrowGeneral("'" + ZRSTD::EscapeControl(scope.only) + "' is not a file of the backup.");
    // Deepest first: filling a folder changed its time.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::string path = ZRSTD::JoinPath(to, it->first->path);
        ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!fd) ZRSTD::ThrowSystemError(errno, path);
        TakeOver(fd.Get(), it->first->mode & keptBits, it->second, path);
    }
}

UnsealedCopy::UnsealedCopy(const std::string& folder, const Manifest& manifest, std::string_view password,
                           ZRCMPWD::RunKeys& keys) {
    ZRSTD::Measure measure("ZRBACKUP", "UnsealedCopy");
    const std::string root = UnsealedRoot();
    ZRSTD::CreateDirectories(root, 0700);
    if (::chmod(root.c_str(), 0700) != 0) ZRSTD::ThrowSystemError(errno, root);
    RemoveAbandonedCopies(root);
    std::string path = ZRSTD::JoinPath(root, std::to_string(::getpid()) + "-XXXXXX");
    if (!::mkdtemp(path.data())) ZRSTD::ThrowSystemError(errno, root);
    m_path = path;
    try {
        Unseal(folder, manifest, password, keys, m_path);
    } catch (...) {
        Remove();
        throw;
    }
}

UnsealedCopy::~UnsealedCopy() { Remove(); }

void UnsealedCopy::Remove() noexcept {
    try {
        ZRSTD::DeletePath(m_path);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, "ZRBACKUP", "~UnsealedCopy");
    }
    // The last copy takes the folder with it.
    ::rmdir(UnsealedRoot().c_str());
}

}  // namespace ZRBK

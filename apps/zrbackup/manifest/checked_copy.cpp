#include "manifest/checked_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fs/tree_copy.h"
#include "manifest/sealed_backup.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRBK {
namespace {

// Two files at a time, one a core: the copy hashes every byte.
constexpr unsigned kCopyThreads = 2;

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

// The folders of a plain backup, copied as any tree is (no link followed,
// nothing but files, folders and links), each file's hash recorded as it is
// written: from the clone itself where the file system clones, else from
// the bytes read once and written. The copy is root's alone, so the
// recorded hashes stay true until the restore moves its files.
void CopyFolders(const std::string& folder, const std::vector<std::string>& names, const std::string& to,
                 const std::atomic<bool>* stop) {
    ZRSTD::TreeCopyOptions options = ZRSTD::IntoBackup();
    options.sourceNotALink = true;
    options.threads = kCopyThreads;
    options.stop = stop;
    for (const std::string& name : names) {
        const std::string source = ZRSTD::JoinPath(folder, name);
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // the manifest check tells whether it should be there
            ZRSTD::ThrowSystemError(errno, source);
        }
        ZRSTD::CopyPath(source, ZRSTD::JoinPath(to, name), options);
    }
}

}  // namespace

bool InTopFolders(const std::string& path, const std::vector<std::string>& folders) {
    const std::string top = path.substr(0, path.find('/'));
    return std::find(folders.begin(), folders.end(), top) != folders.end();
}

std::string CheckedRoot() { return ZRSTD::JoinPath(ZRSTD::GetSuiteRoot(), "checked"); }

CheckedCopy::CheckedCopy(const std::string& folder, const Manifest& manifest, std::string_view password,
                         ZRCMPWD::RunKeys& keys, const std::vector<std::string>& plainFolders,
                         const std::atomic<bool>* stop)
    : m_whole(manifest.sealed) {
    ZRSTD::Measure measure("ZRBACKUP", "CheckedCopy");
    const std::string root = CheckedRoot();
    ZRSTD::CreateDirectories(root, 0700);
    if (::chmod(root.c_str(), 0700) != 0) ZRSTD::ThrowSystemError(errno, root);
    RemoveAbandonedCopies(root);
    std::string path = ZRSTD::JoinPath(root, std::to_string(::getpid()) + "-XXXXXX");
    if (!::mkdtemp(path.data())) ZRSTD::ThrowSystemError(errno, root);
    m_path = path;
    try {
        if (m_whole) {
            Unseal(folder, manifest, password, keys, m_path);
        } else {
            CopyFolders(folder, plainFolders, m_path, stop);
            ManifestCheckScope scope;
            scope.covers = [&](const std::string& p) { return InTopFolders(p, plainFolders); };
            m_problems = CheckAgainstManifest(m_path, manifest, scope);
        }
    } catch (...) {
        Remove();
        throw;
    }
}

CheckedCopy::~CheckedCopy() { Remove(); }

void CheckedCopy::Remove() noexcept {
    try {
        ZRSTD::DeletePath(m_path);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, "ZRBACKUP", "~CheckedCopy");
    }
    // The last copy takes the folder with it.
    ::rmdir(CheckedRoot().c_str());
}

}  // namespace ZRBK

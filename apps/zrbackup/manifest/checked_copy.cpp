#include "manifest/checked_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "fs/tree_copy.h"
#include "manifest/sealed_backup.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"
#include "std/work_pool.h"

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

// The top-level names of a plain backup as its manifest lists them: its
// files apart from its folders and links.
struct TopNames {
    std::vector<std::string> files, others;
};
TopNames TopNamesOf(const Manifest& manifest) {
    TopNames names;
    for (const ManifestEntry& e : manifest.entries) {
        if (e.path.find('/') != std::string::npos) continue;
        (e.type == 'f' ? names.files : names.others).push_back(e.path);
    }
    return names;
}

// Names of a plain backup, copied as any tree is (no link followed, nothing
// but files, folders and links), each file's hash recorded as it is
// written: from the clone itself where the file system clones, else from
// the bytes read once and written. The copy is root's alone, so the
// recorded hashes stay true until the restore reads or moves its files.
void CopyNames(const std::string& folder, const std::vector<std::string>& names, const std::string& to,
               const std::atomic<bool>* stop, bool uncached) {
    ZRSTD::TreeCopyOptions options = ZRSTD::IntoBackup();
    options.sourceNotALink = true;
    options.threads = kCopyThreads;
    options.stop = stop;
    options.uncached = uncached;
    ZRSTD::UniqueFd from{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!from) ZRSTD::ThrowSystemError(errno, folder);
    ZRSTD::UniqueFd into{::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!into) ZRSTD::ThrowSystemError(errno, to);
    for (const std::string& name : names) {
        const std::string source = ZRSTD::JoinPath(folder, name);
        const std::string destination = ZRSTD::JoinPath(to, name);
        struct stat st {};
        if (::fstatat(from.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // the manifest check tells whether it should be there
            ZRSTD::ThrowSystemError(errno, source);
        }
        if (S_ISDIR(st.st_mode)) ZRSTD::CopyPath(source, destination, options);
        else ZRSTD::CopyEntry(from.Get(), into.Get(), name, st, source, destination, options);
    }
}

bool InNames(const std::string& path, const std::vector<std::string>& names) {
    const std::string top = path.substr(0, path.find('/'));
    return std::find(names.begin(), names.end(), top) != names.end();
}

// A plain backup into `to`: the files at its top (the database file, the
// server-info file: what the later checks read) on a thread of their own,
// compared with the manifest and handed to `filesChecked` as soon as they
// match, while the folders are copied beside them. The folders' files move
// into the installation and are not read again: they are written around
// the page cache; the top files stay in it for the checks and the load.
// Returns the problems found, those of the top files first.
std::vector<std::string> CopyPlain(const std::string& folder, const Manifest& manifest, const std::string& to,
                                   const std::function<void(const std::string&)>& filesChecked,
                                   std::atomic<bool>& stop) {
    const TopNames names = TopNamesOf(manifest);
    auto compare = [&](const std::vector<std::string>& part) {
        ManifestCheckScope scope;
        scope.covers = [&](const std::string& p) { return InNames(p, part); };
        return CheckAgainstManifest(to, manifest, scope);
    };
    std::vector<std::string> problems;
    ZRSTD::WorkPool top(1, 1);
    top.Submit([&] {
        try {
            CopyNames(folder, names.files, to, &stop, false);
            problems = compare(names.files);
        } catch (...) {
            stop = true;
            throw;
        }
        // Top files that do not match end the folders' copy too.
        if (!problems.empty()) stop = true;
        else if (filesChecked) filesChecked(to);
    });
    // A top file that does not match stopped the folders: it is what is told.
    std::exception_ptr foldersFailed;
    try {
        CopyNames(folder, names.others, to, &stop, true);
    } catch (...) {
        foldersFailed = std::current_exception();
    }
    top.Finish();
    if (!problems.empty()) return problems;
    if (foldersFailed) std::rethrow_exception(foldersFailed);
    return compare(names.others);
}

}  // namespace

std::string CheckedRoot() { return ZRSTD::JoinPath(ZRSTD::GetSuiteRoot(), "checked"); }

CheckedCopy::CheckedCopy(const std::string& folder, const Manifest& manifest, std::string_view password,
                         ZRCMPWD::RunKeys& keys, const std::function<void(const std::string&)>& filesChecked,
                         std::atomic<bool>* stop) {
    ZRSTD::Measure measure("ZRBACKUP", "CheckedCopy");
    std::atomic<bool> ownStop{false};
    const std::string root = CheckedRoot();
    // Others may pass through, never list: a database server on this
    // computer that reads the database file itself is given the copy's own
    // folder for that while it works; each copy's folder is root's alone.
    ZRSTD::CreateDirectories(root, 0711);
    if (::chmod(root.c_str(), 0711) != 0) ZRSTD::ThrowSystemError(errno, root);
    RemoveAbandonedCopies(root);
    std::string path = ZRSTD::JoinPath(root, std::to_string(::getpid()) + "-XXXXXX");
    if (!::mkdtemp(path.data())) ZRSTD::ThrowSystemError(errno, root);
    m_path = path;
    try {
        if (manifest.sealed) Unseal(folder, manifest, password, keys, m_path);
        else m_problems = CopyPlain(folder, manifest, m_path, filesChecked, stop ? *stop : ownStop);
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

#include "retention/remove_backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "cloud/cloud_backups.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/progress.h"
#include "manifest/manifest.h"
#include "std/error.h"
#include "std/fs_identity.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// The parent of this run's folder: where earlier runs made theirs.
std::string ParentFolder(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The real folders in `parent`, in listing order; files and links are not
// backups, whatever their names.
std::vector<std::string> ListFolders(const std::string& parent) {
    ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, parent);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
    if (!dir) ZRSTD::ThrowSystemError(errno, parent);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            names.push_back(name);
    }
    return names;
}

// The last component of a path, a trailing "/" ignored: this run's folder.
std::string LastName(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Says what goes, on the console and in the trace, before it goes.
void ReportRemoval(Reporter& reporter, const std::string& shown) {
    ZRSTD::Trace(1, kModule, "Try to delete: '{}'", shown);
    reporter.ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextRemovingOldBackup, {shown}) + "\n");
}

// The cloud side: the folders at the top of the storage, each counted when
// its manifest is signed under the run's password.
void RemoveCloudBackups(Reporter& reporter, const RetentionRun& run, const RunSecret& secret) {
    ZRSTD::Trace(4, kModule, "Cloud remove starting");
    CloudBackupFolders storage(*run.cloud);
    std::vector<std::string> names;
    for (const auto& folder : storage.List()) names.push_back(folder.name);
    RemoveSurplusBackups(
        names, run.cloudPath, run.limit,
        [&](const std::string& name) {
            ReportRemoval(reporter, name);
            storage.Delete(name);
        },
        [&](const std::string& name) {
            return storage.HasSignedManifest(name, secret.password, *secret.keys);
        });
}

}  // namespace

void RemoveSurplusBackups(const std::vector<std::string>& names, const std::string& own, std::int32_t nBackupsLimit,
                          const BackupDelete& remove, const BackupTest& isSigned) {
    std::vector<std::string> vecNamesRes;
    for (const auto& name : names) {
        ZRSTD::Trace(4, kModule, "Found backup path: '{}'", name);
        if (IsBackupName(name)) vecNamesRes.push_back(name);
    }
    std::sort(vecNamesRes.begin(), vecNamesRes.end());
    ZRSTD::Trace(4, kModule, "Should I delete: vecNamesRes.size() = {}, inputData.nBackupsLimit = {}",
                 vecNamesRes.size(), nBackupsLimit);

    const auto ownAt = std::find(vecNamesRes.begin(), vecNamesRes.end(), own);
    if (ownAt == vecNamesRes.end()) {
        ZRSTD::Trace(1, kModule, "This run's backup '{}' is not among the backups found: none is removed", own);
        return;
    }
    for (auto it = ownAt + 1; it != vecNamesRes.end(); ++it)
        ZRSTD::Trace(4, kModule, "Left alone, newer than this run's backup: '{}'", *it);

    // Going back from this run's backup, which is the first kept.
    const std::uint32_t limit = static_cast<std::uint32_t>(nBackupsLimit);
    const size_t older = static_cast<size_t>(ownAt - vecNamesRes.begin());
    if (older < limit) return;  // nothing can be surplus: no check needed
    std::uint32_t kept = 1;
    int unverified = 0;
    size_t firstDoomed = 0;  // the names before this index go
    for (size_t i = older; i-- > 0;) {
        if (kept >= limit) {
            firstDoomed = i + 1;
            break;
        }
        if (isSigned(vecNamesRes[i])) {
            ++kept;
            continue;
        }
        ZRSTD::Trace(1, kModule, "Not counted, its manifest does not verify under this run's password: '{}'",
                     vecNamesRes[i]);
        if (++unverified > kMaxUnverifiedChecks) {
            ZRSTD::Trace(1, kModule, "{} backups do not verify; none is removed", unverified);
            return;
        }
    }
    for (size_t i = 0; i < firstDoomed; ++i) {
        try {
            remove(vecNamesRes[i]);
        } catch (...) {
            ZRSTD::Error err = ZRSTD::ConvertCurrentException();
            ZRSTD::SayFailure2(5, err, kModule, "RemoveUnneededBackups");
            ZRSTD::SayFailure2(1, err, kModule, "RemoveUnneededBackups");
        }
    }
}

void RemoveUnneededBackups(Reporter& reporter, const RetentionRun& run, const RunSecret& secret) {
    ZRSTD::Measure measure(kModule, "RemoveUnneededBackups");
    if (run.restore || !run.timeStamped || run.certOnly || run.limit == 0) return;
    if (run.cloud) {
        RemoveCloudBackups(reporter, run, secret);
        return;
    }

    ZRSTD::Trace(4, kModule, "Local remove starting");
    // The folders lie in a place the user who ran the program through sudo
    // named: that user's rights list, read and delete them, so a link or a
    // folder swapped in meanwhile leads nowhere that user could not go.
    ZRSTD::ScopedInvokingUser as;
    if (run.folder.empty())
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"!inputData.wstrBackupPath.empty()"});
    const std::string parent = ParentFolder(run.folder);
    RemoveSurplusBackups(
        ListFolders(parent), LastName(run.folder), run.limit,
        [&](const std::string& name) {
            const std::string path = ZRSTD::JoinPath(parent, name);
            ReportRemoval(reporter, path);
            ZRSTD::DeletePath(path);
        },
        [&](const std::string& name) {
            return HasSignedManifest(ZRSTD::JoinPath(parent, name), secret.password, *secret.keys);
        });
}

}  // namespace ZRBK

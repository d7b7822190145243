#include "retention/remove_backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "cloud/cloud_backups.h"
#include "common/module.h"
#include "manifest/manifest.h"
#include "par/serialize.h"
#include "settings/srv_info.h"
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

// The cloud side: the folders at the top of the storage, each complete
// when its manifest is there.
void RemoveCloudBackups(const RunRequest& request) {
    ZRSTD::Trace(4, kModule, "Cloud remove starting");
    CloudBackupFolders storage(request);
    std::vector<std::string> names;
    std::set<std::string> complete;
    for (const auto& folder : storage.List()) {
        names.push_back(folder.name);
        if (folder.complete) complete.insert(folder.name);
    }
    RemoveSurplusBackups(
        names, request.nBackupsLimit,
        [&](const std::string& name) {
            ZRSTD::Trace(4, kModule, "Try to delete: '{}'", name);
            storage.Delete(name);
        },
        [&](const std::string& name) { return complete.contains(name); });
}

}  // namespace

bool IsBackupName(const std::string& name) {
    static const std::regex pattern(R"((?:zrbackup)?\d\d\d\d-\d\d-\d\d#\d\d-\d\d-\d\d)");
    return std::regex_match(name, pattern);
}

void RemoveSurplusBackups(const std::vector<std::string>& names, std::int32_t nBackupsLimit,
                          const BackupDelete& remove, const BackupTest& isComplete) {
    std::vector<std::string> vecNamesRes;
    for (const auto& name : names) {
        ZRSTD::Trace(4, kModule, "Found backup path: '{}'", name);
        if (IsBackupName(name)) vecNamesRes.push_back(name);
    }
    std::sort(vecNamesRes.begin(), vecNamesRes.end());
    ZRSTD::Trace(4, kModule, "Should I delete: vecNamesRes.size() = {}, inputData.nBackupsLimit = {}",
                 vecNamesRes.size(), nBackupsLimit);

    std::vector<std::string> complete, unfinished;
    for (const auto& name : vecNamesRes) (!isComplete || isComplete(name) ? complete : unfinished).push_back(name);
    const std::uint32_t count = static_cast<std::uint32_t>(complete.size());
    const std::uint32_t limit = static_cast<std::uint32_t>(nBackupsLimit);
    const size_t surplus = count > limit ? count - limit : 0;
    std::vector<std::string> doomed(complete.begin(), complete.begin() + static_cast<std::ptrdiff_t>(surplus));
    if (surplus < complete.size()) {
        const std::string& oldestKept = complete[surplus];
        for (const auto& name : unfinished) {
            if (name < oldestKept) doomed.push_back(name);
        }
    }
    std::sort(doomed.begin(), doomed.end());
    for (const auto& name : doomed) {
        try {
            remove(name);
        } catch (...) {
            ZRERR::Error err = ZRERR::ConvertCurrentException();
            ZRERR::SayFailure2(5, err, kModule, "RemoveUnneededBackups");
            ZRERR::SayFailure2(1, err, kModule, "RemoveUnneededBackups");
        }
    }
}

bool IsCompleteBackupFolder(const std::string& folder) {
    if (HasWellFormedManifest(folder)) return true;
    try {
        return !ZRPAR::DeserializeFromFile(ZRSTD::JoinPath(folder, kSrvInfoFile))->Find(kManifestMarker);
    } catch (...) {
        ZRERR::SayCurrentFailure(4, kModule, "IsCompleteBackupFolder");
        return false;
    }
}

void RemoveUnneededBackups(const RunRequest& request) {
    ZRDBG::Measure measure(kModule, "`anonymous-namespace'::RemoveUnneededBackups");
    if (request.bRestore || !request.bUseTs || request.bCertOnly || request.nBackupsLimit == 0) return;
    if (request.IsCloudRun()) {
        RemoveCloudBackups(request);
        return;
    }

    ZRSTD::Trace(4, kModule, "Local remove starting");
    // The folders lie in a place the user who ran the program through sudo
    // named: that user's rights list, read and delete them, so a link or a
    // folder swapped in meanwhile leads nowhere that user could not go.
    ZRSTD::ScopedInvokingUser as;
    if (request.wstrBackupPath.empty())
        ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"!inputData.wstrBackupPath.empty()"});
    const std::string parent = ParentFolder(request.wstrBackupPath);
    RemoveSurplusBackups(
        ListFolders(parent), request.nBackupsLimit,
        [&](const std::string& name) {
            const std::string path = ZRSTD::JoinPath(parent, name);
            ZRSTD::Trace(4, kModule, "Try to delete: '{}'", path);
            ZRSTD::DeletePath(path);
        },
        [&](const std::string& name) { return IsCompleteBackupFolder(ZRSTD::JoinPath(parent, name)); });
}

}  // namespace ZRBK

#include "driver/preflight.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

#include "common/messages.h"
#include "common/module.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "driver/process.h"
#include "flow/cloud_run.h"
#include "flow/flow.h"
#include "folders/folder_list.h"
#include "fs/tree_walk.h"
#include "installation/restore_state.h"
#include "prss/suite_settings.h"
#include "record/flow_data.h"
#include "database/db_info.h"
#include "finish/restore_finish.h"
#include "services/service_guard.h"
#include "settings/srv_info.h"
#include "std/error.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/named_lock.h"
#include "std/paths.h"
#include "verify/verify_backup.h"

namespace ZRBK {
namespace {

// One check: its line, "OK" with what it found, or the run's error.
void Check(Reporter& reporter, const std::string& what, const std::function<std::string()>& check) {
    const std::string found = check();
    reporter.ReportMessage("  " + what + (found.empty() ? ": OK\n" : ": OK (" + found + ")\n"));
}

// The nearest folder of `path` that exists: where a new one would be made.
std::string NearestExisting(std::string path) {
    while (!path.empty() && !ZRSTD::IfExists(path)) {
        const std::string parent = std::filesystem::path(path).parent_path().string();
        if (parent == path) break;
        path = parent;
    }
    return path.empty() ? "/" : path;
}

// Whether `caller` (nobody: root) may make and write files in `folder`,
// from its mode and file system; nothing is tried there.
bool WritableBy(const std::string& folder, const std::optional<ZRSTD::FsIdentity>& caller) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) ZRSTD::ThrowSystemError(errno, folder);
    if (fs.f_flag & ST_RDONLY) return false;
    if (!caller) return true;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, folder);
    const auto& groups = caller->groups;
    const bool inGroup = st.st_gid == caller->gid || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    const mode_t need = st.st_uid == caller->uid ? S_IWUSR | S_IXUSR : inGroup ? S_IWGRP | S_IXGRP : S_IWOTH | S_IXOTH;
    return (st.st_mode & need) == need;
}

std::string Size(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

std::string CheckBackupFolder(const RunInput& input, std::string& whereSpace) try {
    const std::string path = ExpandEnvironmentStrings(input.wstrBackupPath);
    const auto caller = ZRSTD::InvokingUser();
    if (ZRSTD::IfExists(path) && !input.bUseTs) {
        if (!ZRSTD::IsDirectory(path)) ThrowLocalizedError(ZRBK::kTextDirectoryMustExist, path);
        std::optional<ZRSTD::ScopedFsIdentity> as;
        if (caller) as.emplace(*caller);
        if (!ZRSTD::IsDirectoryEmpty(path))
            throw LocalizedError(ZRBK::kTextFolderNotEmpty, path).WithResultCode(kResultFolderNotEmpty);
    }
    whereSpace = NearestExisting(path);
    if (!WritableBy(whereSpace, caller)) ThrowLocalizedError(ZRBK::kTextNotWritable, whereSpace);
    return whereSpace == path ? path : "'" + whereSpace + "' takes the new folder";
} catch (...) {
    RethrowInPhase(kResultPaths);
}

// The folder as the user named it: the checks make nothing of it.
BackupPlace PlaceOf(const RunInput& input) {
    BackupPlace place;
    place.folder = input.wstrBackupPath;
    place.restore = input.bRestore;
    place.linuxFolder = input.wstrLinuxBackupPath;
    return place;
}

}  // namespace

PreflightFindings RunPreflight(Reporter& reporter, const RunInput& input, const RunSecret& secret) {
    PreflightFindings found;
    reporter.ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextPreflight) + "\n");
    Check(reporter, "installation", [&] {
        return InPhase(kResultInstallation, [&] {
            if (RestoreUnfinished()) ThrowLocalizedError(ZRBK::kTextUnfinishedRestore);
            found.installation = ZRSTD::GetSuiteRoot();
            return found.installation;
        });
    });
    Check(reporter, "run lock", [] {
        auto lock = ZRSTD::AcquireLock(kRunLockName);
        if (lock.Wait(std::chrono::milliseconds(0))) return std::string("free");
        const std::string holder = lock.Holder();
        throw LocalizedError(ZRBK::kTextAnotherRun, holder.empty() ? "another process" : holder)
            .WithResultCode(kResultAlreadyRunning);
    });
    if (input.bSeal && !input.bRestore) {
        Check(reporter, "sealed backup", [&] {
            RefuseUnsealableBackup(input, secret.password);
            return std::string();
        });
    }
    std::string whereSpace;
    if (input.IsCloudRun()) {
        Check(reporter, "cloud storage", [&] {
            InPhase(kResultPaths, [&] { CheckCloudStorage(StorageOf(input)); });
            return input.wstrS3StorageName;
        });
    } else if (input.bRestore) {
        Check(reporter, "backup", [&] {
            ZRSTD::CheckTreeReadableAs(ZRSTD::InvokingUser(), input.wstrBackupPath);
            InPhase(kResultPaths, [&] {
                if (!ZRSTD::IsDirectory(input.wstrBackupPath))
                    ThrowLocalizedError(ZRBK::kTextDirectoryMustExist, input.wstrBackupPath);
                // The whole backup and the password, as the restore checks them.
                CheckBackupBeforeRestore(reporter, VerifyRunOf(input, input.wstrBackupPath), secret);
            });
            return input.wstrBackupPath;
        });
    } else {
        Check(reporter, "backup folder", [&] { return CheckBackupFolder(input, whereSpace); });
    }
    FlowData flow;
    ZRPRSS::SettingsStoragePtr storage;
    Check(reporter, "database", [&] {
        return InPhase(kResultDatabase, [&] {
            // The installed database, as a backup reads it: a restore compares
            // it with the backup's only once the services are held.
            BackupPlace place = PlaceOf(input);
            place.restore = false;
            storage = OpenSettingsStorage(flow);
            BackupSrvInfoToFilePrepare(place, flow);
            GetDatabaseInfo(place, flow, *storage);
            GetConnection(flow);  // reachable with the installation's settings
            found.database = flow.wstrDbName;
            return flow.wstrDbName;
        });
    });
    if (!input.bRestore) {
        Check(reporter, "settings storages", [&] {
            CheckSettingsStorageCorruption(reporter, PlaceOf(input), flow);
            return std::string();
        });
    }
    // Every run holds the same services: a restore stops them, a backup
    // stops them when it cannot pause the server (and to restart services
    // that ran too long).
    Check(reporter, "services", [] { return CheckServicesControllable(); });
    if (!whereSpace.empty()) {
        Check(reporter, "free space", [&] {
            // The data folders as they are now; the database and the settings
            // come on top. The services still run: what they remove while
            // the folders are counted is not counted.
            std::uint64_t need = 0;
            for (const auto& folder : GetCopiedPathsVector(PlaceOf(input), *storage)) {
                if (!ZRSTD::IsDirectory(folder.wstrSource)) continue;
                ZRSTD::WalkTree(
                    folder.wstrSource,
                    [&](const ZRSTD::TreeEntry& e) {
                        if (S_ISREG(e.st.st_mode)) need += static_cast<std::uint64_t>(e.st.st_size);
                    },
                    ZRSTD::Vanished::kSkip);
            }
            struct statvfs fs {};
            if (::statvfs(whereSpace.c_str(), &fs) != 0) ZRSTD::ThrowSystemError(errno, whereSpace);
            const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
            if (free < need)
                throw LocalizedError(ZRBK::kTextNotEnoughSpace, whereSpace,
                                     Size(need) + " for the data folders, " + Size(free) + " free")
                    .WithResultCode(kResultDiskFull);
            return Size(need) + " of data folders, " + Size(free) + " free";
        });
    }
    reporter.ReportMessage(ZRBK::Text(ZRBK::kTextPreflightPassed) + "\n");
    return found;
}

}  // namespace ZRBK

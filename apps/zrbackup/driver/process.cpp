#include "common/module.h"
#include "driver/process.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "database/auto_dacl.h"
#include "driver/interruption.h"
#include "driver/result_file.h"
#include "driver/run_events.h"
#include "cloud/migration.h"
#include "flow/flow.h"
#include "prss/storage.h"
#include "retention/remove_backups.h"
#include "services/watchdog.h"
#include "std/error.h"
#include "std/file.h"
#include "std/named_lock.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// A cloud run works in a fresh local folder. The guard makes it, points the
// request at it, and on every way out deletes it and gives the request back
// the folder and cloud path it came with.
class CloudWorkFolder {
public:
    explicit CloudWorkFolder(RunRequest& request)
        : m_request(request), m_backupPath(request.wstrBackupPath), m_s3Path(request.wstrS3StoragePath) {
        // Owner-only and made atomically: nobody can plant or read it.
        std::string pattern = (std::filesystem::temp_directory_path() / "zrbackup.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) ZRSTD::ThrowSystemError(errno, pattern);
        m_folder = pattern;
        m_request.wstrBackupPath = m_folder;
    }
    ~CloudWorkFolder() {
        try {
            ZRSTD::DeletePath(m_folder);
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, kModule, "CloudWorkFolder");
        }
        m_request.wstrBackupPath = m_backupPath;
        m_request.wstrS3StoragePath = m_s3Path;
    }
    CloudWorkFolder(const CloudWorkFolder&) = delete;
    CloudWorkFolder& operator=(const CloudWorkFolder&) = delete;

private:
    RunRequest& m_request;
    std::string m_backupPath, m_s3Path, m_folder;
};

// Another run holding the lock is said at once, by its process and what it
// does, and again when this run gives up waiting.
ZRSTD::ProcessLock LockTheRun(const RunRequest& request) {
    auto lock = ZRSTD::AcquireLock(kRunLockName);
    const auto wait = std::chrono::milliseconds(ZRPRSS::LoadServerFlag(kLockWaitSetting, kDefaultLockWaitMs));
    if (!lock.Wait(std::chrono::milliseconds(0))) {
        std::string holder = lock.Holder();
        if (holder.empty()) holder = "another process";
        ReportMessage(TimeStampPrefix() +
                      ZRBK::Text(ZRBK::kTextWaitingForRun, {holder, std::to_string((wait.count() + 999) / 1000)}) +
                      "\n");
        if (!lock.Wait(wait))
            throw LocalizedError(ZRBK::kTextAnotherRun, lock.Holder().empty() ? holder : lock.Holder())
                .WithResultCode(kResultAlreadyRunning);
    }
    lock.Announce("process " + std::to_string(::getpid()) + ", " + (request.bRestore ? "a restore" : "a backup") + "\n");
    return lock;
}

void RunTheFlow(RunRequest& request, ServiceGuardHolder& holder) {
    if (request.bCertOnly)
        ProcessCert(request);
    else
        ProcessAll(request, holder);
}

// The run's own backup is complete by now: a failure to remove the older
// ones fails the run, but must not take the new backup with it.
void RemoveOldBackups(RunRequest& request) {
    try {
        RemoveUnneededBackups(request);
    } catch (...) {
        request.wstrCreatedFolder.clear();
        throw;
    }
}

bool RecoveryFailed(const ServiceGuardHolder& holder) { return holder && holder->RecoveryFailed(); }

}  // namespace

void Process(RunRequest& request) { Process(request, RunTheFlow); }

void Process(RunRequest& request, const RunWork& work) {
    ZRSTD::Measure measure(kModule, "Process", 1);
    const RunEvents events(request);
    // Destroyed in reverse order: the work folder goes, the services come
    // back, and only then is the lock released, so that no other run starts
    // on a server that is still coming back. (After a killed run the service
    // watchdog holds the lock until it has brought the services back.)
    std::optional<ZRSTD::ProcessLock> lock;
    ServiceGuardHolder holder;
    std::optional<CloudWorkFolder> cloudFolder;
    struct KeptByWatchdog {
        ~KeptByWatchdog() { ZRBK::SetDescriptorKeptByWatchdog(-1); }
    } kept;
    const StopOnSignals stopOnSignals;
    try {
        if (request.IsCloudRun()) cloudFolder.emplace(request);
        lock.emplace(LockTheRun(request));
        ZRBK::SetDescriptorKeptByWatchdog(lock->Descriptor());
        // Access lists a killed run left granted go first.
        UndoLeftoverGrant();
        events.Started();
        if (!request.wstrMigrationSource.empty()) MigrateToCloudFromLocalBackup(request);
        work(request, holder);
        RemoveOldBackups(request);
        if (!request.wstrResultFile.empty()) WriteResultFile(request.wstrResultFile, nullptr);
        if (RecoveryFailed(holder)) ThrowLocalizedError(ZRBK::kTextServiceRecoveryFailed);
        events.Succeeded();
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(1, err, kModule, "Process");
        EndOpenLine();
        if (RecoveryFailed(holder))
            err.WithLoc(ZRSTD::LocRecord{ZRBK::messages::kModule, ZRBK::kTextServiceRecoveryFailed, {}});
        else LabelIfInterrupted(err);
        if (!request.wstrResultFile.empty()) WriteResultFile(request.wstrResultFile, &err);
        DeleteCreatedFolder(request);
        events.Failed(err);
        throw err;
    }
}

void DeleteCreatedFolder(const RunRequest& request) noexcept {
    if (request.wstrCreatedFolder.empty()) return;
    try {
        ZRSTD::DeleteClaimedFolder(request.wstrCreatedFolder, request.createdFolderId);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "DeleteCreatedFolder");
    }
}

}  // namespace ZRBK

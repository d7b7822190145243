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

// A cloud run works in a fresh local folder, deleted on every way out.
class CloudWorkFolder {
public:
    CloudWorkFolder() {
        // Owner-only and made atomically: nobody can plant or read it.
        std::string pattern = (std::filesystem::temp_directory_path() / "zrbackup.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) ZRSTD::ThrowSystemError(errno, pattern);
        m_folder = pattern;
    }
    ~CloudWorkFolder() {
        try {
            ZRSTD::DeletePath(m_folder);
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, kModule, "CloudWorkFolder");
        }
    }
    CloudWorkFolder(const CloudWorkFolder&) = delete;
    CloudWorkFolder& operator=(const CloudWorkFolder&) = delete;

    const std::string& Path() const noexcept { return m_folder; }

private:
    std::string m_folder;
};

// Another run holding the lock is said at once, by its process and what it
// does, and again when this run gives up waiting.
ZRSTD::ProcessLock LockTheRun(Reporter& reporter, const RunInput& input) {
    auto lock = ZRSTD::AcquireLock(kRunLockName);
    const auto wait = std::chrono::milliseconds(ZRPRSS::LoadServerFlag(kLockWaitSetting, kDefaultLockWaitMs));
    if (!lock.Wait(std::chrono::milliseconds(0))) {
        std::string holder = lock.Holder();
        if (holder.empty()) holder = "another process";
        reporter.ReportMessage(
            TimeStampPrefix() +
            ZRBK::Text(ZRBK::kTextWaitingForRun, {holder, std::to_string((wait.count() + 999) / 1000)}) + "\n");
        if (!lock.Wait(wait))
            throw LocalizedError(ZRBK::kTextAnotherRun, lock.Holder().empty() ? holder : lock.Holder())
                .WithResultCode(kResultAlreadyRunning);
    }
    lock.Announce("process " + std::to_string(::getpid()) + ", " + (input.bRestore ? "a restore" : "a backup") + "\n");
    return lock;
}

void RunTheFlow(Reporter& reporter, const RunInput& input, const std::string& workFolder, ResolvedRun& run,
                ServiceGuardHolder& holder) {
    if (input.bCertOnly)
        ProcessCert(reporter, input, workFolder, run);
    else
        ProcessAll(reporter, input, workFolder, run, holder);
}

// What the removal of old backups reads of the run that has just finished.
RetentionRun RetentionOf(const RunInput& input, const ResolvedRun& run) {
    RetentionRun retention;
    retention.restore = input.bRestore;
    retention.timeStamped = input.bUseTs;
    retention.certOnly = input.bCertOnly;
    retention.limit = input.nBackupsLimit;
    retention.folder = run.place.folder;
    if (input.IsCloudRun()) retention.cloud = StorageOf(input);
    retention.cloudPath = run.cloudPath;
    return retention;
}

// Deletes the folder the run created, if any; a failure is only traced.
void DeleteCreatedFolder(const CreatedFolder& created) noexcept {
    if (created.path.empty()) return;
    try {
        ZRSTD::DeleteClaimedFolder(created.path, created.id);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "DeleteCreatedFolder");
    }
}

bool RecoveryFailed(const ServiceGuardHolder& holder) { return holder && holder->RecoveryFailed(); }

}  // namespace

std::string Process(Reporter& reporter, const RunInput& input) { return Process(reporter, input, RunTheFlow); }

std::string Process(Reporter& reporter, const RunInput& input, const RunWork& work) {
    ZRSTD::Measure measure(kModule, "Process", 1);
    const RunEvents events(input);
    // Destroyed in reverse order: the work folder goes, the services come
    // back, and only then is the lock released, so that no other run starts
    // on a server that is still coming back. (After a killed run the service
    // watchdog holds the lock until it has brought the services back.)
    std::optional<ZRSTD::ProcessLock> lock;
    ServiceGuardHolder holder;
    std::optional<CloudWorkFolder> cloudFolder;
    ResolvedRun run;
    // The run's own backup is complete once the removal of older ones
    // starts: a failure there fails the run, but must not take the new
    // backup with it.
    bool keepBackup = false;
    struct KeptByWatchdog {
        ~KeptByWatchdog() { ZRBK::SetDescriptorKeptByWatchdog(-1); }
    } kept;
    const StopOnSignals stopOnSignals;
    try {
        if (input.IsCloudRun()) cloudFolder.emplace();
        const std::string workFolder = cloudFolder ? cloudFolder->Path() : std::string();
        lock.emplace(LockTheRun(reporter, input));
        ZRBK::SetDescriptorKeptByWatchdog(lock->Descriptor());
        // Access lists a killed run left granted go first.
        UndoLeftoverGrant();
        const std::string startFolder = cloudFolder ? workFolder : input.wstrBackupPath;
        events.Started(startFolder);
        if (!input.wstrMigrationSource.empty())
            MigrateToCloudFromLocalBackup(reporter, input.wstrMigrationSource, StorageOf(input),
                                          input.wstrS3StoragePath);
        work(reporter, input, workFolder, run, holder);
        keepBackup = true;
        RemoveUnneededBackups(reporter, RetentionOf(input, run), run.secret);
        keepBackup = false;
        if (!input.wstrResultFile.empty()) WriteResultFile(reporter, input.wstrResultFile, nullptr);
        if (RecoveryFailed(holder)) ThrowLocalizedError(ZRBK::kTextServiceRecoveryFailed);
        const std::string folder = run.place.folder.empty() ? startFolder : run.place.folder;
        events.Succeeded(folder);
        // A cloud run's work folder is gone by now: its answer is the folder it was given.
        return cloudFolder ? input.wstrBackupPath : folder;
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(1, err, kModule, "Process");
        reporter.EndOpenLine();
        if (RecoveryFailed(holder))
            err.WithLoc(ZRSTD::LocRecord{ZRBK::messages::kModule, ZRBK::kTextServiceRecoveryFailed, {}});
        else LabelIfInterrupted(err);
        if (!input.wstrResultFile.empty()) WriteResultFile(reporter, input.wstrResultFile, &err);
        if (!keepBackup) DeleteCreatedFolder(run.created);
        events.Failed(err);
        throw err;
    }
}

}  // namespace ZRBK

/*
 * Prepares and drives the snapshot copy of the backup's data folders. The snapshot account comes
 * from the environment, the existing sources are checked to share one volume, and a provider is
 * chosen for the folder list. Its Prepare and Finish steps each get a fresh copy callback, while
 * its Take step runs on SnapshotJob's worker thread. Errors are tagged with the folders result
 * code or the snapshot one through InPhase and RethrowInPhase. SnapshotJob starts its thread in
 * the constructor and joins it in Wait or the destructor, and the worker's error text is read only
 * after that join.
 */
#include "common/module.h"
#include "folders/snapshot_copy.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "std/fs_identity.h"
#include "pwd/local_protection.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// The phase of the snapshot creation.

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable yields an empty string, so a missing login or password counts as empty
    // rather than failing.
    return value ? value : "";
}

}  // namespace

SnapshotUser GetSnapshotUser() {
    SnapshotUser user;
    user.login = Environment("ZRSRV_TP_BACKUP_SNAPSHOT_LOGIN");
    ZRSTD::Trace(4, kModule, "Found backup user login: '{}'", user.login);
    const std::string hex = Environment("ZRSRV_TP_BACKUP_SNAPSHOT_PASS");
    // Without a password variable the user carries only the login and an empty password.
    if (hex.empty()) return user;
    ZRCMPWD::Bytes sealed;
    // Text that isn't hex stops the run with an invalid-argument error, and the value itself is
    // never traced.
    if (!ZRCMPWD::Unhex(hex, sealed))
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"ZRSRV_TP_BACKUP_SNAPSHOT_PASS is no hexadecimal text"});
    std::string plain;
    ZRCMPWD::UnprotectPassword(sealed, plain);
    user.password.assign(plain.begin(), plain.end());
    // The plain copy is overwritten once it sits in the SecureString, so only that holder keeps
    // the password.
    OPENSSL_cleanse(plain.data(), plain.size());
    return user;
}

void CheckOneVolume(const CopiedPaths& folders) {
    std::vector<std::string> paths;
    // Sources that don't exist are left out, so a missing folder never fails the volume check.
    for (const auto& folder : folders)
        if (ZRSTD::IfExists(folder.wstrSource)) paths.push_back(folder.wstrSource);
    InPhase(kResultFolders, [&] { ZRSNAP::IsOneDrive(paths); });
}

void RemoveStaleSnapshots(const CopiedPaths& folders) noexcept {
    // Only the first folder's source is passed; an empty list does nothing.
    if (!folders.empty()) ZRSNAP::RemoveStaleSnapshots(folders.front().wstrSource);
}

std::unique_ptr<ZRSNAP::SnapshotProvider> ChooseProvider(const CopiedPaths& folders, const SnapshotUser& user,
                                                         const SealKey& seal) try {
    std::vector<ZRSNAP::SnapshotFolder> list;
    // The third field is true for every kind but kCopyCreateOnly; the copy options come from
    // IntoBackupFolder(seal).
    for (const auto& folder : folders)
        list.push_back({folder.wstrSource, folder.wstrDestination, folder.kind != kCopyCreateOnly, IntoBackupFolder(seal)});
    auto provider = ZRSNAP::ChooseSnapshotProvider(list, user.login);
    ZRSTD::Trace(1, kModule, "The data folders are taken by a {}", provider->Kind());
    return provider;
} catch (...) {
    RethrowInPhase(kResultSnapshot);
}

namespace {

// The provider's copies of the folders of a backup, with their progress
// lines; the settings line comes before the first of them.
ZRSNAP::FolderCopy BackupCopy(Reporter& reporter, const CopiedPaths& folders, const SealKey& seal) {
    // reporter and folders are captured by reference and must outlive the callback; the seal is
    // copied. The mutable first flag makes each returned callback print the settings line once,
    // before its first folder, so Prepare and Finish each print it once if they copy anything.
    return [&reporter, &folders, seal, first = true](std::size_t index, const std::string& from) mutable {
        if (first) reporter.ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextBackingUpSettings) + "\n");
        first = false;
        const CopiedPath& folder = folders.at(index);
        // index points into folders (at throws when it is out of range), while from is the path
        // the provider reads, which may differ from the folder's own source.
        CopyFolder(reporter, from, folder.wstrDestination, folder.kind, false, seal);
    };
}

}  // namespace

void CopyBeforeMoment(Reporter& reporter, ZRSNAP::SnapshotProvider& provider, const CopiedPaths& folders,
                      const SealKey& seal) {
    InPhase(kResultFolders, [&] { provider.Prepare(BackupCopy(reporter, folders, seal)); });
}

void CopyAfterMoment(Reporter& reporter, ZRSNAP::SnapshotProvider& provider, const CopiedPaths& folders,
                     const SealKey& seal) {
    InPhase(kResultFolders, [&] { provider.Finish(BackupCopy(reporter, folders, seal)); });
}

// m_errorText is declared before m_worker, so it is constructed before the thread can write to it;
// the provider is held by reference and must outlive the job.
SnapshotJob::SnapshotJob(ZRSNAP::SnapshotProvider& provider)
    : m_worker([this, &provider] { TakeWork(provider, m_errorText); }) {}

SnapshotJob::~SnapshotJob() {
    // Joining here keeps a joinable thread from reaching std::thread's destructor, which would
    // call std::terminate.
    if (m_worker.joinable()) m_worker.join();
}

void SnapshotJob::TakeWork(ZRSNAP::SnapshotProvider& provider, std::string& errorText) noexcept {
    // Every exception is caught and turned into text, since one leaving a thread function would
    // terminate the process; empty text means success.
    try {
        provider.Take();
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(5, err, kModule, "CreateSnapshot");
        ZRSTD::SayFailure2(4, err, kModule, "CreateSnapshot");
        errorText = ZRSTD::LocFormatErrorString(err);
        // Falls back to the exception's own message when the localized text is empty.
        if (errorText.empty()) errorText = err.what();
    }
}

void SnapshotJob::Wait() {
    // The join orders the worker's write of m_errorText before this read; a second Wait finds
    // nothing to join and throws the same error again.
    if (m_worker.joinable()) m_worker.join();
    if (!m_errorText.empty())
        throw ZRSTD::Error("ZRSTD", ZRSTD::kErrorGeneral, {m_errorText}).WithMessage(m_errorText).WithResultCode(kResultSnapshot);
}

std::unique_ptr<SnapshotJob> ProcessCreateSnapshot(ZRSNAP::SnapshotProvider& provider) {
    // The worker starts inside the constructor, so Take is already running when this returns.
    return std::make_unique<SnapshotJob>(provider);
}

}  // namespace ZRBK

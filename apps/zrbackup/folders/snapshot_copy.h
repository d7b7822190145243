// The data folders of an online backup, as they were at the moment the
// services were held: the snapshot user, the check that the folders lie on
// one volume, the snapshot provider chosen before anything is held, and its
// steps before, at and after the moment.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "folders/copy_folder.h"
#include "std/secure.h"
#include "snapshot/snapshot_provider.h"
#include "snapshot/volume_snapshot.h"

namespace ZRBK {

// The account a snapshot is read with, from the environment:
// "ZRSRV_TP_BACKUP_SNAPSHOT_LOGIN" and "ZRSRV_TP_BACKUP_SNAPSHOT_PASS" (hex
// text of a locally protected UTF-8 password). A missing variable counts as
// empty. The password never reaches a trace.
struct SnapshotUser {
    std::string login;
    ZRSTD::SecureString password;
};
SnapshotUser GetSnapshotUser();

// The single-volume check of the sources that exist. The result code is 14
// while it runs and stays 14 when it fails.
void CheckOneVolume(const CopiedPaths& folders);

// Deletes the snapshots a killed run left on the volume of the list.
void RemoveStaleSnapshots(const CopiedPaths& folders) noexcept;

// The provider that takes the list at the moment the services are held
// (snapshot/snapshot_provider.h), chosen and checked while the server runs
// undisturbed: a volume where none can serve (a network file system, an
// unknown snapshot user) fails here with the snapshot's message and result
// code 9. The data folders are never read live instead.
// A sealed backup's copies (`seal`) are sealed as they are written.
std::unique_ptr<ZRSNAP::SnapshotProvider> ChooseProvider(const CopiedPaths& folders, const SnapshotUser& user,
                                                         const SealKey& seal = {});

// With the services running, before they are held: the provider's copies
// of the folders (a two-pass copy's first pass), with the progress lines of
// CopyFolders (result code 14).
void CopyBeforeMoment(Reporter& reporter, ZRSNAP::SnapshotProvider& provider, const CopiedPaths& folders,
                      const SealKey& seal);

// The moment taken on a worker thread while the caller backs up the
// database and the settings. The worker and the caller share the provider
// only through the thread's start and its join.
class SnapshotJob {
public:
    explicit SnapshotJob(ZRSNAP::SnapshotProvider& provider);
    ~SnapshotJob();  // waits for the worker
    SnapshotJob(const SnapshotJob&) = delete;
    SnapshotJob& operator=(const SnapshotJob&) = delete;

    // Waits for the worker. When it failed: ZRSTD 1184 with its error text
    // and the result code 9.
    void Wait();

private:
    static void TakeWork(ZRSNAP::SnapshotProvider& provider, std::string& errorText) noexcept;

    std::string m_errorText;
    std::thread m_worker;
};

// Starts the job that takes the moment.
std::unique_ptr<SnapshotJob> ProcessCreateSnapshot(ZRSNAP::SnapshotProvider& provider);

// With the services running again: the rest of the provider's copies (from
// a btrfs snapshot, which is then deleted), with the progress lines of
// CopyFolders (result code 14).
void CopyAfterMoment(Reporter& reporter, ZRSNAP::SnapshotProvider& provider, const CopiedPaths& folders,
                     const SealKey& seal);

}  // namespace ZRBK

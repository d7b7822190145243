// The data folders of an online backup, read from a volume snapshot: the
// snapshot user, the check that the folders lie on one volume, the snapshot
// made on a worker thread while the caller backs up the database and the
// settings, and the copy from the snapshot once the services run again.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "folders/folders.h"
#include "std/secure.h"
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

// Refuses, before anything is held, a list whose volume can have no
// snapshot (a file system with neither snapshots nor clones, an unknown
// snapshot user): the snapshot's message, result code 9 staying behind.
void CheckSnapshotPossible(const CopiedPaths& folders, const SnapshotUser& user);

// Deletes the snapshots a killed run left on the volume of the list.
void RemoveStaleSnapshots(const CopiedPaths& folders) noexcept;

// A snapshot of the volume of the first folder's source, covering the
// list, made on this thread; failures raise the snapshot's error.
ZRBACKUP::VolumeSnapshotPtr CreateSnapshot(const CopiedPaths& folders, const SnapshotUser& user);

// A snapshot being made on a worker thread. The worker and the caller
// share the context only through the thread's start and its join.
class SnapshotJob {
public:
    SnapshotJob(const CopiedPaths& folders, SnapshotUser user);
    ~SnapshotJob();  // waits for the worker
    SnapshotJob(const SnapshotJob&) = delete;
    SnapshotJob& operator=(const SnapshotJob&) = delete;

    // Waits for the worker. When it made no snapshot: ZRSTD 1184 with the
    // snapshot's error text (the worker set the result code 9).
    ZRBACKUP::VolumeSnapshotPtr Wait();

private:
    struct Context {
        ZRBACKUP::VolumeSnapshotPtr snapshot;
        CopiedPaths folders;
        SnapshotUser user;
        std::string errorText;
    };
    static void CreateSnapshotWork(Context& context) noexcept;

    Context m_context;
    std::thread m_worker;
};

// Starts the snapshot job of the list.
std::unique_ptr<SnapshotJob> ProcessCreateSnapshot(const CopiedPaths& folders, SnapshotUser user);

// Copies the list with its sources read from the snapshot, as the
// snapshot's user when it has one, then deletes the snapshot.
void CopyFromSnapshot(const CopiedPaths& folders, bool bRestore, ZRBACKUP::VolumeSnapshot& snapshot);

// Where the snapshot shows `source`: its place below the snapshot's origin,
// under the snapshot's device path. A source outside the origin fails with
// ZRSTD 1186.
std::string MapIntoSnapshot(const std::string& source, const ZRBACKUP::VolumeSnapshot& snapshot);

}  // namespace ZRBK

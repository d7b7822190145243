// The online backup: the server's services are held only while the
// database, the settings and a volume snapshot of the data folders are
// taken; the data folders, which can be large, are copied from the snapshot
// once the services run again.
#pragma once

#include "folders/folders.h"
#include "folders/snapshot_copy.h"
#include "record/flow_data.h"
#include "request/run_request.h"
#include "services/service_guard.h"

namespace ZRBK {

// The opening of every online backup: the snapshot user, the check that the
// data folders lie on one volume and that this volume can have a snapshot
// (a file system without snapshots is refused here, before anything is
// held), the database check, then the services held (progress 15 and 20).
// Returns the snapshot user.
SnapshotUser OpenOnlineBackup(const RunRequest& request, FlowData& flow, const CopiedPaths& folders,
                              ServiceGuardHolder& holder);

// Brings the services back in the middle of a run. A process that could not
// be brought back fails the run with message 43, once the services are back.
void ReleaseServices(ServiceGuardHolder& holder);

// The last progress line of an online backup: how long the services were
// held.
void ReportHeldTime(const ServiceGuardHolder& holder);

// The online backup into the request's folder, up to the manifest, which
// the flow writes after it: the snapshot is made on a worker thread while
// this thread backs up the database, the task storages, secrets, identity
// and settings sections and writes "srvinfo.dat"; then the services come
// back and the data folders are copied from the snapshot, which is deleted
// on every way out. The last progress line gives the time the services were
// held.
void OnlineBackup(RunRequest& request, FlowData& flow, ServiceGuardHolder& holder, const CopiedPaths& folders);

}  // namespace ZRBK

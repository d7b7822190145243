// The online backup: the server's services are held only while the
// database, the settings and the data folders are taken at one moment.
// Everything else happens while they run: the password's key, the checks,
// and the bulk of the data folders (copied before the moment where a
// two-pass copy takes them, from the snapshot after it on btrfs).
#pragma once

#include <functional>
#include <memory>

#include "folders/folder_list.h"
#include "folders/snapshot_copy.h"
#include "record/flow_data.h"
#include "phase/copy_backup_data.h"
#include "request/resolved_run.h"
#include "services/service_guard.h"

namespace ZRBK {

// Where an online backup puts the run's percentage; the flow's table says.
struct OnlinePoints {
    int prepared = 0;            // the database checked, the password's key made
    int copiedBeforeMoment = 0;  // the provider's copies before the moment done
    int servicesHeld = 0;
    int databaseCopied = 0;      // the database step's share ends here; then the services are back
};

// What an online backup reads of its run.
struct OnlineRun {
    BackupPlace place;
    const RunSecret& secret;
    SecretsOptions secrets;
    bool fixUp = true;         // database fix-up allowed before a shrink
    bool azureFormat = false;  // the database as an Azure package
    OnlinePoints points;
};

// The opening of every online backup, while the server runs undisturbed:
// the check that the data folders lie on one volume and the choice of the
// provider that takes them at the moment (a volume where none can is
// refused here), the database check, the password's key, `beforeHold`
// (the caller's own preparations) and the provider's copies before the
// moment. Then the services are held. The run's percentage is set at each
// of `run.points` up to the services held. Returns the provider.
std::unique_ptr<ZRSNAP::SnapshotProvider> OpenOnlineBackup(Reporter& reporter, const OnlineRun& run, FlowData& flow,
                                                           const CopiedPaths& folders, ServiceGuardHolder& holder,
                                                           const std::function<void()>& beforeHold = {});

// Brings the services back in the middle of a run. A process that could not
// be brought back fails the run with message 43, once the services are back.
void ReleaseServices(ServiceGuardHolder& holder);

// The last progress line of an online backup: how long the services were
// held.
void ReportHeldTime(Reporter& reporter, const ServiceGuardHolder& holder);

// The online backup into the run's folder, up to the manifest, which
// the flow writes after it: with the services held, the provider takes the
// data folders on a worker thread while this thread backs up the database,
// the task storages, secrets, identity and settings sections and writes
// "srvinfo.dat"; then the services come back and the provider finishes its
// copies (a snapshot is deleted on every way out). The last progress line
// gives the time the services were held.
void OnlineBackup(Reporter& reporter, const OnlineRun& run, FlowData& flow, ServiceGuardHolder& holder,
                  const CopiedPaths& folders);

}  // namespace ZRBK

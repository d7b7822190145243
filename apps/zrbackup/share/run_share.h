// The temporary share of one backup or restore run, as the flow uses it.
#pragma once

#include <string>

#include "request/run_request.h"
#include "share/share.h"

namespace ZRBK {

// Removes what a killed run left, then makes a share when the run needs
// one: a folder run (not `cloudRun`, not an Azure export, `azureFormat`
// for a backup) whose backup folder is not a network folder that the
// database server reaches by itself. The database step passes the database
// file through it; a restore's database file is copied into it at once.
// The end of the object removes the share.
class RunShare {
public:
    RunShare(const BackupPlace& place, bool cloudRun, bool azureFormat);
    RunShare(const RunShare&) = delete;
    RunShare& operator=(const RunShare&) = delete;

    // The share's folder on this computer and its name as the database
    // server reaches it ("\\host\name"); both empty when the run has none.
    std::string Folder() const;
    std::string Unc() const;

private:
    CreatedSharePtr m_share;
};

}  // namespace ZRBK

// The temporary share of one backup or restore run, as the flow uses it.
#pragma once

#include "request/run_request.h"
#include "share/share.h"

namespace ZRBK {

// Removes what a killed run left, then makes a share when the run needs
// one: a folder run (not a cloud run, not an Azure export) whose backup
// folder is not a network folder that the database server reaches by
// itself. While it exists the request names the share (wstrShareFolder,
// wstrShareUnc), through which the database step passes the database
// file; a restore's database file is copied into it at once. The end of
// the object removes the share and clears those fields.
class RunShare {
public:
    explicit RunShare(ZRBK::RunRequest& request);
    ~RunShare();
    RunShare(const RunShare&) = delete;
    RunShare& operator=(const RunShare&) = delete;

private:
    ZRBK::RunRequest& m_request;
    CreatedSharePtr m_share;
};

}  // namespace ZRBK

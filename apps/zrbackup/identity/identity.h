// The server's identity: server id, the Network Agent's host id, and the
// security-policy data a backup may carry.
#pragma once

#include <cstdint>
#include <string>

#include "record/flow_data.h"
#include "request/run_request.h"

namespace ZRBK {

struct HostId {
    std::string hostId;
    std::uint64_t longId = 0;
};

// Never fails: a missing host-id section gives an empty id and 0.
HostId LoadHostId();
void StoreHostId(const HostId& id);

// Backup: records server id, host id and database name in the server-info
// tree. Restore: a fresh server id, the backed-up host id, and state that
// must not survive a restore cleared.
void ProcessServerIdAndHostId(const BackupPlace& place, FlowData& flow);
// The working storages a restore empties.
std::string WorkingStoragesFolder();
// Restore: hands backed-up security-policy data to the suite.
void ProcessSpl(const BackupPlace& place, FlowData& flow);

}  // namespace ZRBK

// Around the settings copy: the storage check before a backup, and the
// server flags and cluster keys after a restore.
#pragma once

#include <cstdint>

#include "common/progress.h"
#include "record/flow_data.h"
#include "request/run_request.h"

namespace ZRBK {

// Fails with message 39 (result code 11) when a storage of the server is
// damaged; damaged storages of the Network Agent alone do not fail.
void CheckSettingsStorageCorruption(Reporter& reporter, const BackupPlace& place, FlowData& flow);

// The upgrade path the restored server takes at its next start.
std::uint32_t UpgradeFirstStartFor(std::uint64_t backedUpVersion);
// Tells the restored server that its next start follows a restore.
void FinalRestoreServerFlags(const BackupPlace& place, const FlowData& flow);

// On a cluster node after a restore: saves the product and server-flag keys
// into "foc_ss.dat".
void WriteFoc(const BackupPlace& place);

}  // namespace ZRBK

// Copying settings sections between the storages and the server-info tree.
#pragma once

#include "record/flow_data.h"
#include "metadata/bkp_metadata.h"
#include "prss/storage.h"
#include "request/run_request.h"

namespace ZRBK {

// Copies all values of `source` into `destination`, or only the listed
// ones that `source` has.
void CopyValues(ZRPAR::Params& destination, const ZRPAR::Params& source, const char* const* names);

// Copies one section: at backup from the storage into the server-info tree,
// at restore back into the storage, cleaned as the backup's own list says.
void ProcessSection(const BackupPlace& place, FlowData& flow, ZRPRSS::SettingsStorage& storage,
                    const ZRBK::SectionEntry& row, int kind);

// All sections of the three built-in tables, storage by storage.
void ProcessSections(const BackupPlace& place, FlowData& flow);

}  // namespace ZRBK

// The server-info file "srvinfo.dat": versions, modes, section lists and the
// copied sections of a backup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/product_version.h"
#include "record/flow_data.h"
#include "prss/storage.h"
#include "request/run_request.h"

namespace ZRBK {

inline constexpr const char* kSrvInfoFile = "srvinfo.dat";
// Written as "ProdVersion": every reader that knows only that key refuses
// this form as a downgrade; newer readers compare schema versions.
inline constexpr const char* kHighestVersion = "65535.65535.65535.65535";

std::string GetInstalledProductVersion();

// Opens the server's settings storage for reading and records its path.
ZRPRSS::SettingsStoragePtr OpenSettingsStorage(FlowData& flow);

void BackupSrvInfoToFilePrepare(const BackupPlace& place, FlowData& flow);
void BackupSrvInfoToFileApply(const BackupPlace& place, FlowData& flow);
void RestoreSrvInfoFromFilePrepare(const BackupPlace& place, FlowData& flow);
// Fills the section lists from the file and checks versions and modes;
// raises before any storage is touched.
void RestoreSrvInfoFromFileApply(const BackupPlace& place, FlowData& flow);

}  // namespace ZRBK

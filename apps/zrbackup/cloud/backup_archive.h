// The archive that carries a backup folder to a cloud storage: everything
// in the folder but the database file and the manifest, which travel as
// objects of their own (the manifest last, so that a backup in the cloud is
// complete exactly when its manifest is there).
#pragma once

#include <cstdint>
#include <string>

#include "cloud/streams.h"

namespace ZRBK {

// The objects of one backup, below its folder in the storage.
inline constexpr const char* kCloudArchiveName = "zrbackup.zip";
// The database file of a backup in the Azure package format.
inline constexpr const char* kDbPackageFile = "orvsqldb.bacpac";

// True for the names that never go into the archive.
bool TravelsOnItsOwn(const std::string& name);

// Packs every entry of `folder` but those that travel on their own into a
// zip archive written into `out` as it is made.
void PackBackupFolder(const std::string& folder, ZRCLOUD::ByteSink& out);
// At least the size of that archive, from the folder's listing: every file
// stored whole with the most each entry's headers can take.
std::uint64_t PackedSizeBound(const std::string& folder);

}  // namespace ZRBK

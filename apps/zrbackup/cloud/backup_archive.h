// The archive that carries a backup folder to a cloud storage: everything
// in the folder but the database file and the manifest, which travel as
// objects of their own (the manifest last, so that a backup in the cloud is
// complete exactly when its manifest is there).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cloud/object_store.h"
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
// The exact size of that archive when it can be known before packing
// (every file but the smallest stored, as a sealed backup's are), without
// reading the stored files; packed later, it comes to this size unless a
// file changed meanwhile.
std::optional<std::uint64_t> PackedSize(const std::string& folder);

// Puts the archive of `folder` under `key` as `pack` packs it into the sink
// it is given (PackBackupFolder, behind whatever counts its progress
// against `total`). When the archive's size is known before (PackedSize),
// it goes up in one request and `pack` runs again for a request sent
// again; else in parts, `total` being the most it can take.
void UploadPacked(ZRCLOUD::ObjectStore& store, const std::string& key, const std::string& folder,
                  const std::function<void(ZRCLOUD::ByteSink& sink, std::uint64_t total)>& pack);

}  // namespace ZRBK

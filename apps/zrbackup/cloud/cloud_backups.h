// The cloud side of the removal of old backups: the folders at the top of
// the run's storage, each with whether it holds a complete backup (its
// manifest is there), whether that manifest is signed under a password,
// and the deletion of one of them. Which names count as
// time-stamped backups and which go is the removal's own business.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_database_backup.h"
#include "pwd/kdf.h"
#include "request/run_request.h"

namespace ZRBK {

class CloudBackupFolders {
public:
    // The connection of the storage (no request goes out yet).
    explicit CloudBackupFolders(CloudStorage storage);
    // Raises when the storage cannot be listed.
    std::vector<ZRBK::StoredBackup> List();
    // Whether the folder's manifest is there and signed under `password`.
    // Raises when the storage cannot be read.
    bool HasSignedManifest(const std::string& name, std::string_view password, ZRCMPWD::RunKeys& keys);
    // The folder's manifest as it lies in the storage (at most 256 MB), or
    // nothing when it has none. Raises when the storage cannot be read.
    std::optional<std::string> ReadManifest(const std::string& name);
    // Deletes every object of the folder, its manifest first; raises when
    // one cannot be deleted.
    void Delete(const std::string& name);

private:
    CloudStorage m_storage;
    std::unique_ptr<ZRBK::CloudDatabaseBackup> m_backup;
};

}  // namespace ZRBK

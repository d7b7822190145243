// The cloud database backup: what a backup, a restore, a migration, the
// removal of old backups and the sign-in check do in a cloud storage.
//
// Where backups lie: an Amazon S3 storage is a bucket, its backups below
// "occ-backup/"; an Azure storage is a storage account, its backups in the
// container "occ-backup". The backup in folder F is the objects
// F/orvsqldb.bkp (or F/orvsqldb.bacpac), F/zrbackup.zip (the rest of the
// backup folder) and F/zrbackup.manifest, uploaded last: a backup in the
// cloud is complete exactly when its manifest is there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_connection.h"
#include "common/progress.h"
#include "manifest/sealed_output.h"
#include "record/flow_data.h"
#include "request/run_request.h"
#include "std/secure.h"

namespace ZRBK {

// The folder of a storage that holds the backups: a key prefix in an S3
// bucket, the container of an Azure storage account.
inline constexpr const char* kCloudBackupsFolder = "occ-backup";

// The program's part of a cloud backup.
class CloudDatabaseBackupCallbacks {
public:
    virtual ~CloudDatabaseBackupCallbacks() = default;
    // Called once the database file is in the backup folder, before
    // anything is uploaded: completes the folder (its manifest last), whose
    // rest is then packed into the archive as it goes up.
    virtual void Finalize() = 0;
};

// The program's part of a cloud restore.
class CloudDatabaseRestoreCallbacks {
public:
    virtual ~CloudDatabaseRestoreCallbacks() = default;
    // Called once the backup folder holds the whole backup as it came down
    // (the database file, the manifest and the archive's entries), before
    // the database is restored: checks and writes back everything else.
    // Returns the folder that holds the plain database file: the one that
    // came down, or the plain copy of a sealed backup.
    virtual std::string Finalize() = 0;
};

// A folder at the top of a storage and whether it holds a complete backup.
struct StoredBackup {
    std::string name;
    bool complete = false;
};

class CloudDatabaseBackup {
public:
    explicit CloudDatabaseBackup(ZRBK::CloudConnectionPtr connection) : m_connection(std::move(connection)) {}

    // The database step writes the database file into `folder` (sealed as
    // it is written under `sealKey`, when given), the callbacks complete the folder, then the database file, the archive
    // and the manifest go up to `storagePath`. An older backup there stops
    // being complete before the first byte goes up; a failed upload takes
    // away what it put.
    void Backup(ZRBK::Reporter& reporter, ZRBK::FlowData& flow, const std::string& folder,
                const ZRBK::SealKey& sealKey, bool azureFormat, const std::string& storageName,
                const std::string& storagePath, CloudDatabaseBackupCallbacks& callbacks,
                const ZRSTD::SecureString& storKey);
    // Downloads the backup in `storagePath` into `folder` (the database
    // file and the manifest, then the archive unpacked as it comes down),
    // calls the callbacks, then restores the database from the folder they
    // return. A folder without an archive is refused with message 4.
    void Restore(ZRBK::Reporter& reporter, ZRBK::FlowData& flow, const std::string& folder,
                 const std::string& storageName, const std::string& storagePath,
                 CloudDatabaseRestoreCallbacks& callbacks, const ZRSTD::SecureString& storKey);
    // The folders at the top of the storage.
    std::vector<StoredBackup> List(const std::string& storageName, const ZRSTD::SecureString& storKey);
    // The manifest of the folder `name` at the top of the storage, none when
    // it has none. One larger than a manifest can be is refused.
    std::optional<std::string> ReadManifest(const std::string& storageName, const std::string& name,
                                            const ZRSTD::SecureString& storKey);
    // Deletes every object of the folder `name` at the top of the storage,
    // its manifest first.
    void Delete(const std::string& storageName, const std::string& name, const ZRSTD::SecureString& storKey);
    // Uploads a backup that is ready on disk: the database file and the
    // archive of `packedFolder` (made as it goes up), then the manifest
    // when there is one (empty: none).
    void UploadReadyFiles(ZRBK::Reporter& reporter, const std::string& storageName, const std::string& storagePath,
                          const std::string& databaseFile, const std::string& packedFolder,
                          const std::string& manifestFile, const ZRSTD::SecureString& storKey);
    // The storage exists and the credentials open it; raises the cloud
    // layer's error (refused credentials 2101, no such storage 2102, ...)
    // otherwise.
    void Check(const std::string& storageName, const ZRSTD::SecureString& storKey);

private:
    struct Storage;
    Storage Open(const std::string& storageName, const ZRSTD::SecureString& storKey) const;
    ZRBK::CloudConnectionPtr m_connection;
};

}  // namespace ZRBK

std::unique_ptr<ZRBK::CloudDatabaseBackup> ZRCLOUD_CreateCloudDatabaseBackup(
    const ZRBK::CloudConnectionPtr& connection);

namespace ZRBK {

// The connection and the cloud database backup of a storage: `cloudType`,
// the login, the secret as hexadecimal text of its protected bytes, the
// application id.
std::unique_ptr<ZRBK::CloudDatabaseBackup> CreateCloudDatabaseBackup(std::int32_t cloudType,
                                                                        const std::string& login,
                                                                        std::string_view protectedHexSecret,
                                                                        const std::string& appId);
// The same for a run's storage.
std::unique_ptr<ZRBK::CloudDatabaseBackup> CreateCloudDatabaseBackup(const CloudStorage& storage);

}  // namespace ZRBK

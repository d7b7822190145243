/*
 * Checks that a local backup folder can be read by the invoking user and holds the database file
 * that the storage type needs. It then hands the database file, the folder and the manifest (when
 * one exists) to the storage's cloud backup uploader, and reports the step around it.
 */
#include "cloud/migration.h"

#include "cloud/backup_archive.h"
#include "cloud/cloud_database_backup.h"
#include "common/messages.h"
#include "common/module.h"
#include "common/progress.h"
#include "database/process_sql.h"
#include "manifest/manifest.h"
#include "fs/tree_walk.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {

void MigrateToCloudFromLocalBackup(Reporter& reporter, const std::string& source, const CloudStorage& storage,
                                   const std::string& cloudPath) {
    ZRSTD::Measure measure(kModule, "MigrateToCloudFromLocalBackup");
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextUploading));
    const std::string& folder = source;
    // Only a backup that the user who named it may read alone.
    ZRSTD::CheckTreeReadableAs(ZRSTD::InvokingUser(), folder);

    ZRSTD::Trace(4, kModule, "Find orvsqldb.bkp or orvsqldb.bacpac");
    const bool azure = storage.type == kCloudAzure;
    // Azure takes the package file and every other storage type takes the backup file; a folder
    // without it stops the migration with message 46 or 45 before anything is uploaded.
    const std::string database = ZRSTD::JoinPath(folder, azure ? ZRBK::kDbPackageFile : kDbBackupFile);
    if (!ZRSTD::IfExists(database))
        ThrowLocalizedError(azure ? ZRBK::kTextAzureMigrationNeedsBacpac : ZRBK::kTextMigrationNeedsBkp);

    const std::string manifest = ZRSTD::JoinPath(folder, kManifestFile);

    ZRSTD::Trace(4, kModule, "Upload backup-file '{}' and the archive of backup-folder '{}' to cloud storage", database,
                 folder);
    // An absent manifest goes as an empty path; StepOk below is only reached when the upload
    // returns without throwing.
    CreateCloudDatabaseBackup(storage)->UploadReadyFiles(reporter, storage.name, cloudPath, database, folder,
                                                         ZRSTD::IfExists(manifest) ? manifest : std::string(),
                                                         storage.storKey);
    reporter.StepOk();
}

}  // namespace ZRBK

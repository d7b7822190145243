/*
 * Tests credentials by building a cloud database backup from them and having it check the named
 * storage with its key.
 */
#include "wizard/cloud_access.h"

#include "cloud/cloud_database_backup.h"

namespace ZRWIZ {

void CheckCloudCredentials(const CloudCredentials& credentials) {
    ZRBK::CreateCloudDatabaseBackup(credentials.cloudType, credentials.login, credentials.protectedHexSecret,
                                    credentials.appId)
        ->Check(credentials.storageName, credentials.storageKey);
}

}  // namespace ZRWIZ

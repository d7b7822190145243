#include "cloud/cloud_backups.h"

namespace ZRBK {

CloudBackupFolders::CloudBackupFolders(const RunRequest& request)
    : m_request(request), m_backup(CreateCloudDatabaseBackup(request)) {}

std::vector<ZRCLOUD::StoredBackup> CloudBackupFolders::List() {
    return m_backup->List(m_request.wstrS3StorageName, m_request.wstrS3StorageStorKey);
}

void CloudBackupFolders::Delete(const std::string& name) {
    m_backup->Delete(m_request.wstrS3StorageName, name, m_request.wstrS3StorageStorKey);
}

}  // namespace ZRBK

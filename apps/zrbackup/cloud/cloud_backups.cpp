#include "cloud/cloud_backups.h"

#include "manifest/manifest.h"

namespace ZRBK {

CloudBackupFolders::CloudBackupFolders(const RunRequest& request)
    : m_request(request), m_backup(CreateCloudDatabaseBackup(request)) {}

std::vector<ZRBK::StoredBackup> CloudBackupFolders::List() {
    return m_backup->List(m_request.wstrS3StorageName, m_request.wstrS3StorageStorKey);
}

bool CloudBackupFolders::HasSignedManifest(const std::string& name, std::string_view password,
                                           ZRCMPWD::RunKeys& keys) {
    const auto text = ReadManifest(name);
    return text && IsSignedManifest(m_request.wstrS3StorageName + ":" + name, *text, password, keys);
}

std::optional<std::string> CloudBackupFolders::ReadManifest(const std::string& name) {
    return m_backup->ReadManifest(m_request.wstrS3StorageName, name, m_request.wstrS3StorageStorKey);
}

void CloudBackupFolders::Delete(const std::string& name) {
    m_backup->Delete(m_request.wstrS3StorageName, name, m_request.wstrS3StorageStorKey);
}

}  // namespace ZRBK

/*
 * Lists, checks and deletes the backup folders of one run's storage by forwarding each call to the
 * CloudDatabaseBackup built for it, with the storage's name and key.
 */
#include "cloud/cloud_backups.h"

#include "manifest/manifest.h"

namespace ZRBK {

CloudBackupFolders::CloudBackupFolders(CloudStorage storage)
    : m_storage(std::move(storage)), m_backup(CreateCloudDatabaseBackup(m_storage)) {}

std::vector<ZRBK::StoredBackup> CloudBackupFolders::List() {
    return m_backup->List(m_storage.name, m_storage.storKey);
}

bool CloudBackupFolders::HasSignedManifest(const std::string& name, std::string_view password,
                                           ZRCMPWD::RunKeys& keys) {
    const auto text = ReadManifest(name);
    // A missing manifest answers false without any check.
    return text && IsSignedManifest(m_storage.name + ":" + name, *text, password, keys);
}

std::optional<std::string> CloudBackupFolders::ReadManifest(const std::string& name) {
    return m_backup->ReadManifest(m_storage.name, name, m_storage.storKey);
}

void CloudBackupFolders::Delete(const std::string& name) {
    m_backup->Delete(m_storage.name, name, m_storage.storKey);
}

}  // namespace ZRBK

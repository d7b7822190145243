#include "cloud/cloud_database_backup.h"

#include <algorithm>
#include <filesystem>

#include "cloud/archive/zip_archive.h"
#include "cloud/backup_archive.h"
#include "cloud/byte_pipe.h"
#include "cloud/cloud_error.h"
#include "cloud/open_store.h"
#include "cloud/transfer_progress.h"
#include "common/messages.h"
#include "common/module.h"
#include "database/process_sql.h"
#include "fs/written_hashes.h"
#include "manifest/manifest.h"
#include "std/error.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {


// A bucket name goes into the service's host name: only the characters of
// a valid bucket name may, so that no name can send a request elsewhere.
void CheckBucketName(const std::string& name) {
    const bool valid = name.size() >= 3 && name.size() <= 63 &&
                       name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
                       name.front() != '.' && name.front() != '-' && name.back() != '.' && name.back() != '-';
    if (!valid)
        ZRCLOUD::ThrowCloudError(ZRCLOUD::kErrorSettings, {"'" + name + "' is not a bucket name (3 to 63 lower-case letters, digits, "
                                                      "dots and hyphens)"});
}

// The components of a folder in the storage, checked: the transfer library
// and the services resolve "." and ".." in a request's path, so a folder
// named with them would address other objects than the ones it names.
std::vector<std::string> FolderComponents(const std::string& folder) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        parts.push_back(folder.substr(start, end - start));
        start = end + 1;
    }
    while (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    for (const auto& part : parts) {
        if (part.empty() || part == "." || part == "..")
            ZRCLOUD::ThrowCloudError(ZRCLOUD::kErrorSettings, {"the cloud folder '" + folder + "' has an empty, '.' or '..' component"});
    }
    return parts;
}

std::string JoinKey(const std::string& prefix, const std::string& name) { return prefix + name; }

void Download(ZRBK::Reporter& reporter, ZRCLOUD::ObjectStore& store, const std::string& key, const std::string& name,
              const std::string& path, std::uint64_t size) {
    ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, path);
    ZRCLOUD::FileSink file(path);
    ZRBK::ProgressSink progress(reporter, file, name, size);
    store.Get(key, progress);
    file.Close();
}

// The archive unpacked into `folder` as it comes down: no copy of it on
// disk. Each file's hash is taken as it is written, so the check against
// the manifest need not read the files again.
void DownloadUnpacked(ZRBK::Reporter& reporter, ZRCLOUD::ObjectStore& store, const std::string& key,
                      const std::string& name, const std::string& folder, std::uint64_t size) {
    ZRCLOUD::ReadWhileFetched([&](ZRCLOUD::ByteSink& pipe) { store.Get(key, pipe); },
                     [&](ZRCLOUD::ByteReader& in) {
                         ZRBK::ProgressReader progress(reporter, in, name, size);
                         ZRCLOUD::ExtractZip(progress, name, folder, ZRSTD::RecordWrittenHash);
                     });
}

// An object in memory, no more than `limit` bytes of it whatever the
// service sends.
class BoundedSink : public ZRCLOUD::StringSink {
public:
    BoundedSink(std::string key, std::uint64_t limit) : m_key(std::move(key)), m_limit(limit) {}
    void Write(const void* data, size_t size) override {
        if (Position() + size > m_limit) ZRCLOUD::ThrowCloudError(ZRCLOUD::kErrorIntegrity, {m_key, "it is larger than a manifest can be"});
        ZRCLOUD::StringSink::Write(data, size);
    }

private:
    std::string m_key;
    std::uint64_t m_limit;
};

}  // namespace

struct CloudDatabaseBackup::Storage {
    std::unique_ptr<ZRCLOUD::ObjectStore> store;
    std::string root;   // the key prefix of the backups
    std::string shown;  // the storage as messages name it

    // The key prefix of `folder` (a validated path below the root).
    std::string Prefix(const std::string& folder) const {
        std::string prefix = root;
        for (const auto& part : FolderComponents(folder)) prefix += part + "/";
        return prefix;
    }
    // `folder` as messages name it.
    std::string Shown(const std::string& folder) const {
        std::string text = shown;
        for (const auto& part : FolderComponents(folder)) text += "/" + part;
        return text;
    }

    // One object of a backup: a file as it is, or a folder packed as the
    // archive while it goes up.
    struct Item {
        std::string path;
        std::string name;
        bool packed = false;
    };

    // Uploads the items in order, the manifest last. What a failed upload
    // put is taken away again.
    void Upload(ZRBK::Reporter& reporter, const std::string& prefix, const std::vector<Item>& items) {
        // A backup that is being replaced is no longer complete.
        store->Delete(JoinKey(prefix, ZRBK::kManifestFile));
        std::vector<std::string> put;
        try {
            for (const auto& item : items) {
                const std::string key = JoinKey(prefix, item.name);
                put.push_back(key);
                if (item.packed) {
                    UploadPacked(reporter, key, item);
                    continue;
                }
                ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, item.path);
                ZRCLOUD::FileSource file(item.path);
                ZRBK::ProgressSource progress(reporter, file, item.name);
                store->Put(key, progress);
            }
        } catch (...) {
            for (const auto& key : put) {
                try {
                    store->Delete(key);
                } catch (...) {
                    ZRSTD::SayCurrentFailure(1, ZRBK::kModule, "CloudDatabaseBackup::Upload");
                }
            }
            throw;
        }
    }

    // The archive is made as it goes up: no copy of the backup on disk (in
    // one request when its size is known before, as a sealed backup's is).
    // Its progress counts the archive's bytes against that size, or the most
    // it can take.
    void UploadPacked(ZRBK::Reporter& reporter, const std::string& key, const Item& item) {
        ZRBK::UploadPacked(*store, key, item.path, [&](ZRCLOUD::ByteSink& sink, std::uint64_t total) {
            ZRBK::ProgressSink progress(reporter, sink, item.name, total);
            ZRBK::PackBackupFolder(item.path, progress);
            progress.Done();
        });
    }
};

CloudDatabaseBackup::Storage CloudDatabaseBackup::Open(const std::string& storageName,
                                                       const ZRSTD::SecureString& storKey) const {
    ZRCLOUD::CloudTarget target;
    Storage storage;
    if (m_connection->Type() == ZRCLOUD::kCloudS3) {
        CheckBucketName(storageName);
        target.type = ZRCLOUD::kCloudS3;
        target.container = storageName;
        target.login = m_connection->Login();
        target.secret = m_connection->Secret();
        storage.root = std::string(kCloudBackupsFolder) + "/";
    } else {
        target.type = ZRCLOUD::kCloudAzureBlob;
        target.account = storageName;
        target.container = kCloudBackupsFolder;
        // The storage account's key opens the container; without one the
        // secret is a shared access signature.
        if (!storKey.empty())
            target.secret = ZRCLOUD::ProtectedSecret::Seal(std::string_view(storKey.data(), storKey.size()));
        else
            target.sas = m_connection->Secret();
    }
    storage.shown = storageName + "/" + kCloudBackupsFolder;
    storage.store = ZRCLOUD::OpenObjectStore(target, ZRCLOUD::LoadCloudSettings());
    return storage;
}

void CloudDatabaseBackup::Backup(ZRBK::Reporter& reporter, ZRBK::FlowData& flow, const std::string& folder,
                                 const ZRBK::SealKey& sealKey, bool azureFormat, const std::string& storageName,
                                 const std::string& storagePath, CloudDatabaseBackupCallbacks& callbacks,
                                 const ZRSTD::SecureString& storKey) {
    ZRSTD::Measure measure(ZRBK::kModule, "CloudDatabaseBackup::Backup");
    Storage storage = Open(storageName, storKey);
    const std::string prefix = storage.Prefix(storagePath);
    ZRBK::BackupPlace place;
    place.folder = folder;
    place.sealKey = sealKey;
    ZRBK::ProcessSQL(reporter, place, azureFormat, flow);
    callbacks.Finalize();
    const char* database = azureFormat ? ZRBK::kDbPackageFile : ZRBK::kDbBackupFile;
    storage.Upload(reporter, prefix, {{ZRSTD::JoinPath(folder, database), database},
                            {folder, ZRBK::kCloudArchiveName, true},
                            {ZRSTD::JoinPath(folder, ZRBK::kManifestFile), ZRBK::kManifestFile}});
}

void CloudDatabaseBackup::Restore(ZRBK::Reporter& reporter, ZRBK::FlowData& flow, const std::string& folder,
                                  const std::string& storageName, const std::string& storagePath,
                                  CloudDatabaseRestoreCallbacks& callbacks, const ZRSTD::SecureString& storKey) {
    ZRSTD::Measure measure(ZRBK::kModule, "CloudDatabaseBackup::Restore");
    Storage storage = Open(storageName, storKey);
    const std::string prefix = storage.Prefix(storagePath);
    auto archiveInfo = storage.store->Head(JoinKey(prefix, ZRBK::kCloudArchiveName));
    if (!archiveInfo) ThrowLocalizedError(ZRBK::kTextDirectoryMustExist, storage.Shown(storagePath));
    for (const char* name : {ZRBK::kDbBackupFile, ZRBK::kDbPackageFile, ZRBK::kManifestFile}) {
        if (auto info = storage.store->Head(JoinKey(prefix, name)))
            Download(reporter, *storage.store, JoinKey(prefix, name), name, ZRSTD::JoinPath(folder, name), info->size);
    }
    DownloadUnpacked(reporter, *storage.store, JoinKey(prefix, ZRBK::kCloudArchiveName), ZRBK::kCloudArchiveName,
                     folder, archiveInfo->size);
    ZRBK::BackupPlace place;
    place.folder = callbacks.Finalize();
    place.restore = true;
    ZRBK::ProcessSQL(reporter, place, false, flow);
}

std::vector<StoredBackup> CloudDatabaseBackup::List(const std::string& storageName, const ZRSTD::SecureString& storKey) {
    ZRSTD::Measure measure(ZRBK::kModule, "CloudDatabaseBackup::List");
    Storage storage = Open(storageName, storKey);
    std::vector<StoredBackup> found;
    for (const std::string& folder : storage.store->List(storage.root, '/').folders) {
        // The service's answer is not trusted: only plain names below the root.
        if (folder.size() <= storage.root.size() + 1 || folder.rfind(storage.root, 0) != 0 || folder.back() != '/')
            continue;
        const std::string name = folder.substr(storage.root.size(), folder.size() - storage.root.size() - 1);
        if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
        found.push_back({name, storage.store->Head(folder + ZRBK::kManifestFile).has_value()});
    }
    return found;
}

std::optional<std::string> CloudDatabaseBackup::ReadManifest(const std::string& storageName, const std::string& name,
                                                             const ZRSTD::SecureString& storKey) {
    ZRSTD::Measure measure(ZRBK::kModule, "CloudDatabaseBackup::ReadManifest");
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        ZRCLOUD::ThrowCloudError(ZRCLOUD::kErrorSettings, {"'" + name + "' is not the name of a folder at the top of the storage"});
    Storage storage = Open(storageName, storKey);
    const std::string key = storage.root + name + "/" + ZRBK::kManifestFile;
    const auto info = storage.store->Head(key);
    if (!info) return std::nullopt;
    if (info->size > ZRBK::kMaxManifestSize) ZRCLOUD::ThrowCloudError(ZRCLOUD::kErrorIntegrity, {key, "it is larger than a manifest can be"});
    BoundedSink text(key, ZRBK::kMaxManifestSize);
    storage.store->Get(key, text);
    return text.Data();
}

void CloudDatabaseBackup::Delete(const std::string& storageName, const std::string& name,
                                 const ZRSTD::SecureString& storKey) {
    ZRSTD::Measure measure(ZRBK::kModule, "CloudDatabaseBackup::Delete");
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        ZRCLOUD::ThrowCloudError(ZRCLOUD::kErrorSettings, {"'" + name + "' is not the name of a folder at the top of the storage"});
    Storage storage = Open(storageName, storKey);
    const std::string prefix = storage.root + name + "/";
    std::vector<std::string> keys;
    for (const auto& object : storage.store->List(prefix).objects)
        if (object.key.rfind(prefix, 0) == 0) keys.push_back(object.key);
    // The manifest goes first: a backup deleted half-way is no longer complete.
    const std::string manifest = prefix + ZRBK::kManifestFile;
    std::stable_partition(keys.begin(), keys.end(), [&](const std::string& key) { return key == manifest; });
    for (const auto& key : keys) storage.store->Delete(key);
}

void CloudDatabaseBackup::UploadReadyFiles(ZRBK::Reporter& reporter, const std::string& storageName,
                                           const std::string& storagePath, const std::string& databaseFile,
                                           const std::string& packedFolder, const std::string& manifestFile,
                                           const ZRSTD::SecureString& storKey) {
    ZRSTD::Measure measure(ZRBK::kModule, "CloudDatabaseBackup::UploadReadyFiles");
    Storage storage = Open(storageName, storKey);
    std::vector<Storage::Item> files{{databaseFile, std::filesystem::path(databaseFile).filename().string()},
                                     {packedFolder, ZRBK::kCloudArchiveName, true}};
    if (!manifestFile.empty()) files.push_back({manifestFile, ZRBK::kManifestFile});
    storage.Upload(reporter, storage.Prefix(storagePath), files);
}

void CloudDatabaseBackup::Check(const std::string& storageName, const ZRSTD::SecureString& storKey) {
    ZRSTD::Measure measure(ZRBK::kModule, "CloudDatabaseBackup::Check");
    Open(storageName, storKey).store->Check();
}

}  // namespace ZRBK

std::unique_ptr<ZRBK::CloudDatabaseBackup> ZRCLOUD_CreateCloudDatabaseBackup(
    const ZRBK::CloudConnectionPtr& connection) {
    if (!connection) ZRSTD::ThrowGeneral("Assertion failed: pCloudCon");
    return std::make_unique<ZRBK::CloudDatabaseBackup>(connection);
}

namespace ZRBK {

std::unique_ptr<ZRBK::CloudDatabaseBackup> CreateCloudDatabaseBackup(std::int32_t cloudType,
                                                                        const std::string& login,
                                                                        std::string_view protectedHexSecret,
                                                                        const std::string& appId) {
    ZRSTD::Trace(4, kModule, "Create cloud connection");
    // No secret at all is the driver's to refuse, if it needs one.
    ZRCMPWD::Bytes sealed;
    if (!protectedHexSecret.empty() && !ZRCMPWD::Unhex(protectedHexSecret, sealed))
        ZRCLOUD::ThrowCloudError(ZRCLOUD::kErrorSettings, {"the protected cloud secret is not hexadecimal text"});
    return ZRCLOUD_CreateCloudDatabaseBackup(ZRBK::CreateCloudConnection(cloudType, login, std::move(sealed), appId));
}

std::unique_ptr<ZRBK::CloudDatabaseBackup> CreateCloudDatabaseBackup(const CloudStorage& storage) {
    return CreateCloudDatabaseBackup(storage.type, storage.login, storage.protectedHexPass, storage.appId);
}

}  // namespace ZRBK

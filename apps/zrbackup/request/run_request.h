// What the user asked one run to do (RunInput), and the narrow values the
// steps take of a run (request/resolved_run.h holds what a run derives).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "request/default_password.h"  // the password of a run that has none
#include "std/secure.h"

namespace ZRBK {

enum CloudType : std::int32_t { kCloudAmazonS3 = 1, kCloudAzure = 2 };

// What the user asked one backup or restore run to do: the console's
// option table or the window's pages fill it.
struct RunInput {
    bool bIsTask = false;             // scheduled task of the server: no prompt, no completeness check
    bool bUseTs = false;              // backup into a new time-stamped subfolder
    bool bRestore = false;
    bool bCertOnly = false;           // only certificates and keys (wizard)
    bool bFixUp = true;               // database fix-up allowed before a shrink
    bool bOnline = false;             // online backup through a volume snapshot
    bool bStartedPastFirstPage = false;  // wizard started with "nofirstpage"
    bool bAzureFormat = false;        // database as an Azure package (wizard)
    bool bAllowUnsigned = false;      // a restore may take a backup without a manifest (with a warning)
    bool bSeal = false;               // a local backup stores its files sealed under the password

    std::string wstrBackupPath;       // the backup folder as this server sees it
    std::string wstrLinuxBackupPath;  // the same folder as a remote Linux database server sees it
    bool bPathExpanded = false;       // the front end expanded "%NAME%" in wstrBackupPath already
    ZRSTD::SecureString wstrSaveCertPswd;    // protects the secrets in the backup; never empty once the run starts
    std::string wstrResultFile;       // result file the run driver writes; empty: none
    std::int32_t nBackupsLimit = 0;   // time-stamped backups to keep

    std::string wstrS3StorageName;    // bucket or storage account; non-empty means a cloud run
    std::string wstrS3StoragePath;    // folder inside the cloud storage
    std::string wstrS3StorageLogin;   // access key id or account
    ZRSTD::SecureString wstrS3StorageProtectedHexPass;  // cloud secret, hex of locally protected bytes
    ZRSTD::SecureString wstrS3StorageStorKey;          // Azure storage key in plain text
    std::string wstrS3ResName;
    std::string wstrS3ResGroup;
    std::string wstrS3AppID;
    std::string wstrMigrationSource;  // a local backup to move into the cloud (wizard)
    std::int32_t cloudType = kCloudAmazonS3;

    bool IsCloudRun() const noexcept { return !wstrS3StorageName.empty(); }
    // Whether a backup seals its files: always in a cloud storage, which
    // others may read, and with -seal in a folder.
    bool SealsBackup() const noexcept { return !bRestore && (bSeal || IsCloudRun()); }
};

// What most steps read of a run: the backup folder and which way the run
// goes. A step takes this, not the whole request.
struct BackupPlace {
    std::string folder;    // the folder the run writes or reads
    bool restore = false;  // bRestore
    // Where a database server that writes or reads the database file
    // itself reaches the folder: on Linux under `linuxFolder` (empty: the
    // same path), elsewhere through the run's temporary share when it has
    // one (the file passes through `shareFolder`, known there as `shareUnc`).
    std::string linuxFolder;  // wstrLinuxBackupPath
    std::string shareFolder;
    std::string shareUnc;
    // A sealed backup's files are sealed under this key as they are
    // written; null: written plain.
    std::shared_ptr<const ZRSTD::SecureBytes> sealKey;
};

// The cloud storage a run names and the credentials that open it.
struct CloudStorage {
    std::int32_t type = kCloudAmazonS3;
    std::string name;                      // bucket or storage account
    std::string login;                     // access key id or account
    ZRSTD::SecureString protectedHexPass;  // secret, hex of locally protected bytes
    ZRSTD::SecureString storKey;           // Azure storage key in plain text
    std::string appId;
};
inline CloudStorage StorageOf(const RunInput& input) {
    return {input.cloudType,
            input.wstrS3StorageName,
            input.wstrS3StorageLogin,
            input.wstrS3StorageProtectedHexPass,
            input.wstrS3StorageStorKey,
            input.wstrS3AppID};
}

// "%NAME%" replaced by the environment variable's value; unknown names stay
// as written.
std::string ExpandEnvironmentStrings(const std::string& text);

// The one line that describes a request in the trace: secrets only by length.
std::string DescribeForTrace(const RunInput& input);

}  // namespace ZRBK

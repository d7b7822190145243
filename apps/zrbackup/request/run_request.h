// One run: what the user asked (RunInput) and what the run derived from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pwd/kdf.h"
#include "request/default_password.h"  // the password of a run that has none
#include "std/file.h"
#include "std/secure.h"
#include "std/unique_fd.h"

namespace ZRBK {

class UnsealedCopy;  // manifest/sealed_backup.h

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

// One run: the user's input and what the run derived from it on its way.
struct RunRequest : RunInput {
    RunRequest() = default;
    explicit RunRequest(const RunInput& input) : RunInput(input) {}

    bool bTimeStampedFolder = false;  // set by the flow once it made the time-stamped folder
    std::string wstrShareFolder;      // the temporary share's folder on this computer, while the run has one
    std::string wstrShareUnc;         // that share as the database server reaches it ("\\host\name")
    bool bPathsChecked = false;       // set by the flow's folder check
    bool bCompleted = false;          // set by the front end when the run is over
    std::string wstrCreatedFolder;    // folder this run created or fills; deleted when the run fails
    ZRSTD::FileId createdFolderId;    // that folder's identity: only that folder is ever deleted
    std::string wstrFinalName;        // a time-stamped backup's name once complete; it is written under a partial name
    std::shared_ptr<ZRSTD::UniqueFd> partialHold;  // the lock on that partial folder while the run writes it

    // The keys derived from wstrSaveCertPswd, shared by the secrets and the
    // manifest so that the run stretches its password once.
    std::shared_ptr<ZRCMPWD::RunKeys> pRunKeys = std::make_shared<ZRCMPWD::RunKeys>();
    // A sealed backup's key for its files (manifest/sealed_backup.h), taken
    // before the first file is written, so that each is sealed as written.
    std::shared_ptr<const ZRSTD::SecureBytes> pSealKey;

    // A restore of a sealed backup reads a checked plain copy of it: while
    // the run holds one, wstrBackupPath names the copy and this the backup.
    std::string wstrSealedBackupPath;
    std::shared_ptr<UnsealedCopy> pUnsealed;
};

// What most steps read of a run: the backup folder and which way the run
// goes. A step takes this, not the whole request.
struct BackupPlace {
    std::string folder;    // wstrBackupPath
    bool restore = false;  // bRestore
    // Where a database server that writes or reads the database file
    // itself reaches the folder: on Linux under `linuxFolder` (empty: the
    // same path), elsewhere through the run's temporary share when it has
    // one (the file passes through `shareFolder`, known there as `shareUnc`).
    std::string linuxFolder;  // wstrLinuxBackupPath
    std::string shareFolder;  // wstrShareFolder
    std::string shareUnc;     // wstrShareUnc
    // A sealed backup's files are sealed under this key as they are
    // written (pSealKey); null: written plain.
    std::shared_ptr<const ZRSTD::SecureBytes> sealKey;
};
inline BackupPlace PlaceOf(const RunRequest& request) {
    return {request.wstrBackupPath, request.bRestore, request.wstrLinuxBackupPath, request.wstrShareFolder,
            request.wstrShareUnc, request.pSealKey};
}

// "%NAME%" replaced by the environment variable's value; unknown names stay
// as written.
std::string ExpandEnvironmentStrings(const std::string& text);

// The one line that describes a request in the trace: secrets only by length.
std::string DescribeForTrace(const RunInput& input);

}  // namespace ZRBK

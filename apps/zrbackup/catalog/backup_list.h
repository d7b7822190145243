// What backups a folder or a cloud storage holds: for each its name, when
// it was made, its size, what made it, whether it is complete, and whether
// a given password opens it. Reads only the manifests and the folders'
// listings; `-verify` checks the contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pwd/kdf.h"
#include "request/run_request.h"

namespace ZRBK {

// A whole name "zrbackupYYYY-MM-DD#HH-MM-SS", or the same without "zrbackup".
bool IsBackupName(const std::string& name);

enum class BackupState {
    kComplete,  // its manifest is there: the run finished
    kPartial,   // a run that did not finish (a partial name, or no manifest where one was promised)
    kUnsigned,  // no manifest and none promised: an older version's backup, or its manifest removed
};
const char* StateName(BackupState state);  // "complete", "partial", "unsigned"

struct ListedBackup {
    std::string name;      // the folder's name (a partial folder's own name)
    std::string location;  // its path, or the cloud storage's folder
    std::string created;   // the manifest's time (UTC, ISO 8601), or the folder's change time
    std::uint64_t size = 0;  // bytes of its files
    std::string madeBy;    // "zrbackup 1.0.0" from the manifest; "" when unknown
    bool sealed = false;   // its manifest says its files are sealed under the password
    BackupState state = BackupState::kPartial;
    std::optional<bool> passwordOpens;  // asked only when a password is given and there is a manifest
};

// The backups directly in `folder`: folders named like time-stamped
// backups, partial folders, and any folder holding a manifest or a
// server-info file; `folder` itself when it is a backup. Sorted by name.
// Read with the rights of the user who ran the program through sudo.
std::vector<ListedBackup> ListBackups(const std::string& folder, std::optional<std::string_view> password,
                                      ZRCMPWD::RunKeys& keys);

// The folders at the top of the cloud storage, the same way.
std::vector<ListedBackup> ListCloudBackups(const CloudStorage& storage, std::optional<std::string_view> password,
                                           ZRCMPWD::RunKeys& keys);

// The names ListBackups would list in `folder`, without looking inside.
std::vector<std::string> BackupNamesIn(const std::string& folder);

// Whether `folder` holds a backup (a manifest, a server-info file or the
// secrets of a certificate-only one).
bool LooksLikeBackup(const std::string& folder);

}  // namespace ZRBK

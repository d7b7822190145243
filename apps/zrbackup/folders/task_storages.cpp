// The task storages of the server and of the agent, copied whole. Each is
// copied on its own: a failure with one is traced and the other still goes.
#include "folders/task_storages.h"
#include "folders/copy_folder.h"
#include "fs/tree_copy.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// Both products are handled, server first, and the name and path lists keep this order.
constexpr const char* kProducts[] = {ZRPRSS::kServerProduct, ZRPRSS::kAgentProduct};

std::string TaskStoragePath(const std::string& product) {
    return ZRPRSS::TypeToFileSystemPath(ZRPRSS::MakeTypeP("SSP_TASKS", product, "1.0.0.0"));
}

void CopyTaskStorage(const BackupPlace& place, const std::string& product) {
    const std::string storage = TaskStoragePath(product);
    const std::string inBackup = ZRSTD::JoinPath(place.folder, "prts-" + product);
    // A backup copies the installed storage into prts-<product> with the backup folder's options,
    // sealed when place.sealKey is.
    if (!place.restore) {
        ZRSTD::CreateDirectories(inBackup);
        ZRSTD::CopyPath(storage, inBackup, IntoBackupFolder(place.sealKey));
        return;
    }
    // A restore empties the installed storage first, so a backup without its prts folder leaves an
    // empty storage.
    ZRSTD::DeletePath(storage);
    ZRSTD::CreateDirectories(storage);
    if (ZRSTD::IfExists(inBackup)) ZRSTD::CopyPath(inBackup, storage, IntoInstallation(storage));
}

}  // namespace

std::vector<std::string> TaskStorageNames() {
    std::vector<std::string> names;
    for (const char* product : kProducts) names.push_back(std::string("prts-") + product);
    return names;
}

std::vector<std::string> TaskStoragePaths() {
    std::vector<std::string> paths;
    for (const char* product : kProducts) paths.push_back(TaskStoragePath(product));
    return paths;
}

void CopyTaskStorages(const BackupPlace& place) {
    for (const char* product : kProducts) {
        // A failure is traced at levels 5 and 1 and swallowed, so the other product is still
        // copied.
        try {
            CopyTaskStorage(place, product);
        } catch (...) {
            ZRSTD::SayCurrentFailure(5, "ZRBACKUP", "CopyTaskStorages");
            ZRSTD::SayCurrentFailure(1, "ZRBACKUP", "CopyTaskStorages");
        }
    }
}

}  // namespace ZRBK

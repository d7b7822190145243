// The task storages of the server and of the agent, copied whole. Each is
// copied on its own: a failure with one is traced and the other still goes.
#include "folders/folders.h"
#include "fs/tree_copy.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

void CopyTaskStorage(const RunRequest& request, const std::string& product) {
    const std::string storage =
        ZRPRSS::TypeToFileSystemPath(ZRPRSS::MakeTypeP("SSP_TASKS", product, "1.0.0.0"));
    const std::string place = ZRSTD::JoinPath(request.wstrBackupPath, "prts-" + product);
    if (!request.bRestore) {
        ZRSTD::CreateDirectories(place);
        ZRSTD::CopyPath(storage, place);
        return;
    }
    ZRSTD::DeletePath(storage);
    ZRSTD::CreateDirectories(storage);
    if (ZRSTD::IsDirectory(place)) ZRSTD::CopyPath(place, storage);
}

}  // namespace

void CopyTaskStorages(const RunRequest& request) {
    for (const char* product : {"1093", "1103"}) {
        try {
            CopyTaskStorage(request, product);
        } catch (...) {
            ZRERR::SayCurrentFailure(5, "ZRBACKUP", "CopyTaskStorages");
            ZRERR::SayCurrentFailure(1, "ZRBACKUP", "CopyTaskStorages");
        }
    }
}

}  // namespace ZRBK

#include "request/run_request.h"

#include <fmt/format.h>

namespace ZRBK {

std::string DescribeForTrace(const RunInput& r) {
    return fmt::format(
        "wstrBackupPath = '{}', wstrLinuxBackupPath = '{}', bRestore = {:d}, bIsTask = {:d}, "
        "bUseTs = {:d}, nBackupsLimit = {}, wstrResultFile = '{}', wstrS3StorageName = '{}', "
        "wstrS3StoragePath = '{}', wstrS3StorageLogin = '{}', len(wstrS3StorageProtectedHexPass) = {}, "
        "len(wstrS3StorageStorKey) = {}, cloudType = {}, wstrS3ResName = '{}', wstrS3ResGroup = '{}', "
        "wstrS3AppID = '{}'",
        r.wstrBackupPath, r.wstrLinuxBackupPath, r.bRestore, r.bIsTask, r.bUseTs, r.nBackupsLimit,
        r.wstrResultFile, r.wstrS3StorageName, r.wstrS3StoragePath, r.wstrS3StorageLogin,
        r.wstrS3StorageProtectedHexPass.size(), r.wstrS3StorageStorKey.size(), r.cloudType, r.wstrS3ResName,
        r.wstrS3ResGroup, r.wstrS3AppID);
}

}  // namespace ZRBK

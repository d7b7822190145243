#include "request/run_request.h"

#include <cstdlib>

#include <fmt/format.h>

namespace ZRBK {

// "%NAME%" is replaced by the variable's value; unknown names stay as written.
std::string ExpandEnvironmentStrings(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            i = close + 1;
        } else {
            out += '%';
            i = open + 1;
        }
    }
    return out;
}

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

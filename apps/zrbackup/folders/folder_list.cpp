// The folder table and its resolution on this server.
#include <string_view>

#include "common/module.h"
#include "folders/folder_list.h"
#include "folders/task_storages.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

constexpr const char* kVersion = "1.0.0.0";

// Where a row's server-side folder comes from: a settings value (rows that
// name a section) or the data root (rows that name a data folder).
struct FolderRow {
    std::string_view name;  // name in the backup
    CopyKind kind;
    std::string_view product, section, value;
    std::string_view subfolder;   // appended to the settings value or the data root
    bool underDataRoot = false;
};

constexpr FolderRow kFolderTable[] = {
    {"SrvTsk", kCopyMerge, ZRPRSS::kServerProduct, "85", "TaskStoragePath", ""},
    {"NagTsk", kCopyMerge, ZRPRSS::kAgentProduct, "85", "TaskStoragePath", ""},
    {"Packages", kCopyMerge, ZRPRSS::kServerProduct, "Packages", "LocalPackagesRoot", "Packages"},
    {"OsImages", kCopyMerge, ZRPRSS::kServerProduct, "Packages", "LocalPackagesRoot", "OsImages"},
    {"Uninstall", kCopyMerge, ZRPRSS::kServerProduct, "Packages", "LocalPackagesRoot", "Uninstall"},
    {"MST", kCopyMerge, ZRPRSS::kServerProduct, "Packages", "LocalPackagesRoot", "MST"},
    {"Internal", kCopyReplace, "", "", "", "dat", true},
    {"Gsyn", kCopyReplace, "", "", "", "gsyn", true},
    {"Updates", kCopyCreateOnly, ZRPRSS::kServerProduct, "Packages", "LocalPackagesRoot", "Updates"},
    {"GsynSuper", kCopyReplace, "", "", "", "GsynSuper", true},
};

std::string ReadSettingsFolder(const FolderRow& row, const ZRPRSS::SettingsStorage& storage) {
    auto section = storage.Read(row.product, kVersion, row.section);
    if (row.value != "LocalPackagesRoot") return section->GetString(row.value);
    std::string root = section->GetString("LocalPackagesRoot", "");
    return root.empty() ? section->GetString("NetworkPackagesRoot") : root;
}

}  // namespace

std::vector<std::string> BackupFolderNames() {
    std::vector<std::string> names;
    for (const auto& row : kFolderTable) names.emplace_back(row.name);
    return names;
}

std::vector<std::string> RestoredFolderNames() {
    std::vector<std::string> names = BackupFolderNames();
    for (std::string& name : TaskStorageNames()) names.push_back(std::move(name));
    return names;
}

CopiedPaths GetCopiedPathsVector(const BackupPlace& place, const ZRPRSS::SettingsStorage& storage) {
    ZRSTD::Measure measure(kModule, "GetCopiedPathsVector");
    CopiedPaths list;
    list.reserve(std::size(kFolderTable));
    for (const auto& row : kFolderTable) {
        ZRSTD::Trace(1, kModule,
                     "Get folder-name with path containing in {}\\{}\\{}, {} variable...\nBackup folder name: {}...",
                     row.product, row.underDataRoot ? "" : kVersion, row.section, row.value, row.name);
        std::string path = row.underDataRoot ? ZRSTD::GetDefaultDataRoot() : ReadSettingsFolder(row, storage);
        path = ZRSTD::JoinPath(path, std::string(row.subfolder));
        ZRSTD::Trace(1, kModule, "Folder path: {}...", path);
        // A relative path would mean wherever the program happened to start:
        // a restore would write the server's data there.
        if (!path.starts_with('/')) {
            ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg,
                              {"the folder '" + std::string(row.name) + "' of this server is not an absolute path: '" +
                               path + "'"});
        }
        std::string backupPath = ZRSTD::JoinPath(place.folder, std::string(row.name));
        if (place.restore) list.push_back({row.kind, std::move(backupPath), std::move(path)});
        else list.push_back({row.kind, std::move(path), std::move(backupPath)});
    }
    return list;
}

}  // namespace ZRBK

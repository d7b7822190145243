// Integrity of a product's storage files: which of them are damaged, and a
// repair of the damage that can be mended without losing anything.
#include <algorithm>
#include <filesystem>

#include "prss/sqlite_db.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRPRSS {
namespace {

// The storage files of a product that exist: for the Administration Server
// its settings storage and the product information, then the product's
// private storage and its task storages.
std::vector<std::string> ProductStorageFiles(std::string_view product, std::string_view version) {
    std::vector<std::string> files;
    if (product == ZRPRSS::kServerProduct) {
        files.push_back(GetSettingsStorageLocation(kServerStorage, 0));
        files.push_back(GetSettingsStorageLocation(kProductInfo, 0));
    }
    files.push_back(GetPrivateSettingsLocation(product, version));
    std::erase_if(files, [](const std::string& f) { return !std::filesystem::exists(f); });

    const std::filesystem::path tasks = TypeToFileSystemPath(MakeTypeP("SSP_TASKS", product, version));
    if (!std::filesystem::is_directory(tasks)) return files;
    std::vector<std::string> taskFiles;
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        if (entry.is_regular_file() && entry.path().extension() == ".sqlite") taskFiles.push_back(entry.path());
    }
    std::sort(taskFiles.begin(), taskFiles.end());
    files.insert(files.end(), taskFiles.begin(), taskFiles.end());
    return files;
}

// Damage shows as problems that quick_check lists, or as SQLite refusing
// the file as corrupt or as no database at all. Any other failure (no
// permission, a lock held too long) says nothing about the file and goes up.
bool IsSound(const std::string& path) {
    try {
        // Opened for writing although it only reads: a read-only connection
        // leaves the write-ahead log files beside the storage when it closes.
        Connection db(path, SQLITE_OPEN_READWRITE);
        return db.QueryText("PRAGMA quick_check") == "ok";
    } catch (const ZRSTD::Error& err) {
        int code = SqliteCode(err);
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return false;
        throw;
    }
}

// REINDEX rebuilds every index from its table, which mends a damaged key
// index. Damage to the table itself stays, for a person to look at:
// rewriting the file from what is still readable would silently drop
// sections.
void TryRepair(const std::string& path) {
    ZRSTD::Trace(1, "ZRPRSS", "Storage '{}' is damaged; rebuilding its indexes", path);
    try {
        Connection db(path, SQLITE_OPEN_READWRITE);
        db.Exec("REINDEX");
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, "ZRPRSS", "TryRepair");
    }
}

}  // namespace

void ProcessSuspiciousStorages(std::string_view product, std::string_view version) {
    for (const auto& file : ProductStorageFiles(product, version)) {
        if (!IsSound(file)) TryRepair(file);
    }
}

std::vector<std::string> AcquireSuspiciousStorages(std::string_view product, std::string_view version) {
    std::vector<std::string> damaged;
    for (const auto& file : ProductStorageFiles(product, version)) {
        if (!IsSound(file)) damaged.push_back(file);
    }
    ZRSTD::Trace(4, "ZRPRSS", "Storages of {}/{}: {} damaged", product, version, damaged.size());
    return damaged;
}

}  // namespace ZRPRSS

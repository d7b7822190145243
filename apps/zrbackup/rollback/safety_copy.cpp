#include "rollback/safety_copy.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/messages.h"
#include "common/module.h"
#include "common/progress.h"
#include "database/auto_dacl.h"
#include "database/db_host.h"
#include "database/db_info.h"
#include "database/process_sql.h"
#include "database/sql_server.h"
#include "fs/tree_copy.h"
#include "fs/tree_walk.h"
#include "installation/restore_state.h"
#include "prss/sqlite_db.h"
#include "rollback/merged_folder.h"
#include "rollback/rollback_schema.h"
#include "prss/storage.h"
#include "services/guards.h"
#include "settings/srv_info.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/time_text.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

constexpr const char* kJournal = "journal.json";
constexpr const char* kDatabaseDump = "database.sql";
constexpr const char* kDatabaseBackup = "database.bkp";
constexpr const char* kSafetyCopyDbFolderFlag = "ZRBACKUP_SafetyCopyDbFolder";
constexpr std::uint32_t kDefaultCopiesKept = 1;

std::string Join(const std::string& a, const std::string& b) { return ZRSTD::JoinPath(a, b); }

// Files of the settings folder a restore never writes, and the files that
// belong to a storage file (SQLite copies those with it).
bool LeftOut(const std::string& relative) {
    const std::string name = relative.substr(relative.rfind('/') + 1);
    if (relative == "machine.key" || name.starts_with("runtime.sqlite")) return true;
    if (name.find(".tmp.") != std::string::npos) return true;
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        if (name.ends_with(companion)) return true;
    }
    return false;
}

std::string TimeStamp() { return ZRSTD::FormatNow("%Y-%m-%d#%H-%M-%S", ZRSTD::TimeZone::kLocal); }

// A new, empty folder for this copy; a second restore within the same
// second gets a suffix.
std::string NewCopyFolder() {
    ZRSTD::CreateDirectories(RollbackRoot(), 0700);
    const std::string base = Join(RollbackRoot(), TimeStamp());
    for (int n = 1;; ++n) {
        const std::string folder = n == 1 ? base : fmt::format("{}-{}", base, n);
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) ZRSTD::ThrowSystemError(errno, folder);
    }
}

// The places the restore writes, each once; a folder inside another is
// saved with it, whole. A place named twice is replaced whole, or merged,
// only if both say the same.
std::vector<SavedPlace> Outermost(std::vector<SavedPlace> places) {
    for (auto& p : places) {
        while (p.path.size() > 1 && p.path.back() == '/') p.path.pop_back();
    }
    std::sort(places.begin(), places.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::vector<SavedPlace> kept;
    for (const auto& p : places) {
        if (!kept.empty() && p.path == kept.back().path) {
            kept.back().replacedWhole &= p.replacedWhole;
            if (kept.back().mergedFrom != p.mergedFrom) kept.back().mergedFrom.reset();
        } else if (!kept.empty() && p.path.starts_with(kept.back().path + "/")) {
            kept.back().mergedFrom.reset();
        } else {
            kept.push_back(p);
        }
    }
    return kept;
}

void RemoveStorageCompanions(const std::string& path) {
    for (const char* companion : {"-wal", "-shm", "-journal"}) ::unlink((path + companion).c_str());
}

// Opens the database facts of the installation as it is now.
void ReadDatabaseFacts(FlowData& flow) {
    auto storage = OpenSettingsStorage(flow);
    GetDatabaseInfo(BackupPlace{}, flow, *storage);
}

// The database server writes and reads the copy of a SQL Server database
// itself: under the folder the server flag names for the rollback folder,
// or, for a server on this computer, in the copy's folder.
std::string ServerPathOfCopy(const std::string& copy, FlowData& flow) {
    const std::string serverRoot = ZRPRSS::LoadServerFlagText(kSafetyCopyDbFolderFlag, "");
    if (!serverRoot.empty())
        return ServerJoin(ServerJoin(serverRoot, std::filesystem::path(copy).filename().string()), kDatabaseBackup);
    const std::string host = DbHostName(*flow.pConnectionParams);
    if (!IsThisComputer(host)) ThrowLocalizedError(ZRBK::kTextSafetyCopyDbUnreachable, host, RollbackRoot());
    return Join(copy, kDatabaseBackup);
}

// A database server on this computer works in the copy's folder while it
// writes or reads the copy; one that reaches the folder over the network
// does so with rights of its own. The rollback folder lets others pass
// (not list): the copies in it stay the owner's.
class CopyFolderAccess {
public:
    explicit CopyFolderAccess(const std::string& copy) {
        if (!ZRPRSS::LoadServerFlagText(kSafetyCopyDbFolderFlag, "").empty()) return;
        if (::chmod(RollbackRoot().c_str(), 0711) != 0) ZRSTD::ThrowSystemError(errno, RollbackRoot());
        m_access.emplace(copy, Join(copy, kDatabaseBackup));
    }

private:
    std::optional<CAutoDACL> m_access;
};

// ---- Making ----

void SaveSettingsFolder(const std::string& copy, nlohmann::json& journal) {
    const std::string etc = ZRSTD::GetSettingsDir();
    journal["files"] = nlohmann::json::array();
    ZRSTD::WalkTree(etc, [&](const ZRSTD::TreeEntry& e) {
        if (!S_ISREG(e.st.st_mode) || LeftOut(e.path)) return;
        const std::string live = Join(etc, e.path), saved = Join(copy, "etc/" + e.path);
        ZRSTD::CreateDirectories(std::filesystem::path(saved).parent_path().string(), 0700);
        const bool storage = ZRPRSS::IsStorageFile(live);
        if (storage) ZRPRSS::CopyStorageFile(live, saved);
        else ZRSTD::WriteFileAtomically(saved, ZRSTD::ReadFile(live), 0600);
        journal["files"].push_back({{"path", e.path}, {"storage", storage}, {"mode", e.st.st_mode & 07777}});
    });
}

// Copies the folders that are not replaced whole (of a merged one what the
// merge replaces) and lists every folder in the journal; those marked
// "moved" are moved aside once the journal exists.
void SaveFolders(const std::string& copy, const std::vector<SavedPlace>& places, nlohmann::json& journal) {
    journal["folders"] = nlohmann::json::array();
    int index = 0;
    for (const SavedPlace& place : Outermost(places)) {
        const std::string saved = fmt::format("folders/{}", index++);
        const bool existed = ZRSTD::IsDirectory(place.path);
        const bool moved = existed && place.replacedWhole;
        nlohmann::json entry = {{"path", place.path}, {"saved", saved}, {"existed", existed}, {"moved", moved}};
        if (existed && !moved) {
            ZRSTD::CreateDirectories(Join(copy, saved), 0700);
            if (place.mergedFrom) entry["merged"] = SaveMergedFolder(*place.mergedFrom, place.path, Join(copy, saved));
            else ZRSTD::CopyPath(place.path, Join(copy, saved));
        }
        journal["folders"].push_back(std::move(entry));
    }
}

// Moves a folder the restore replaces whole into the copy. The journal
// lists it already, and a folder not yet in the copy counts as still in
// place, so the copy is sound at every moment: a folder that cannot be
// renamed (another file system, a mount point) is copied under a
// temporary name first.
void MoveAside(const std::string& copy, const nlohmann::json& entry) {
    const std::string live = entry["path"];
    const std::string saved = Join(copy, entry["saved"].get<std::string>());
    ZRSTD::CreateDirectories(Join(copy, "folders"), 0700);
    ZRSTD::CheckIo(ZRSTD::IoOp::kRename, live);
    if (::rename(live.c_str(), saved.c_str()) == 0) return;
    if (errno != EXDEV && errno != EBUSY) ZRSTD::ThrowSystemError(errno, live);
    const std::string part = saved + ".part";
    ZRSTD::DeletePath(part);
    ZRSTD::CreateDirectories(part, 0700);
    ZRSTD::CopyPath(live, part);
    if (::rename(part.c_str(), saved.c_str()) != 0) ZRSTD::ThrowSystemError(errno, saved);
}

// Puts back what MoveAside moved, when the copy cannot be completed.
void UndoMoves(const std::string& copy, const nlohmann::json& folders) {
    for (const auto& entry : folders) {
        if (!entry.value("moved", false)) continue;
        const std::string live = entry["path"];
        const std::string saved = Join(copy, entry["saved"].get<std::string>());
        if (!ZRSTD::IsDirectory(saved) || ZRSTD::IsDirectory(live)) continue;
        if (::rename(saved.c_str(), live.c_str()) != 0) ZRSTD::ThrowSystemError(errno, live);
    }
}

bool TablesMove(const nlohmann::json& database) { return database.value("form", "") == "schema"; }

// Moves the folders the journal marks "moved", and the database's tables
// into their schema. A failure puts them back and raises; when even that
// fails, the copy and the unfinished-restore flag stay for -rollback
// (`keep` is set).
void MoveAsideAll(Reporter& reporter, const std::string& copy, const nlohmann::json& journal, FlowData* flow, bool& keep) {
    const nlohmann::json& folders = journal["folders"];
    const bool tables = TablesMove(journal["database"]);
    const bool any = tables || std::any_of(folders.begin(), folders.end(), [](const auto& f) { return f.value("moved", false); });
    if (!any) return;
    MarkRestoreUnfinished();
    try {
        for (const auto& entry : folders) {
            if (entry.value("moved", false)) MoveAside(copy, entry);
        }
        if (tables) MoveTablesAside(*flow, journal["database"]);
    } catch (...) {
        keep = true;
        UndoMoves(copy, folders);
        if (tables) PutTablesBack(reporter, *flow, copy, journal["database"]);
        MarkRestoreFinished();
        keep = false;
        throw;
    }
}

// The disk the copies in the rollback folder take.
std::uint64_t DiskUsed(const std::string& folder) {
    std::uint64_t bytes = 0;
    ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) { bytes += static_cast<std::uint64_t>(e.st.st_blocks) * 512; });
    return bytes;
}

void SaveDatabase(Reporter& reporter, const std::string& copy, FlowData& flow, nlohmann::json& journal) {
    switch (flow.nInstalledDbType) {
        case kDbMySql: {
            const bool existed = MySqlDatabaseExists(flow);
            if (existed) {
                if (auto moved = PrepareTableMove(reporter, flow, copy)) {
                    journal["database"] = std::move(*moved);
                    break;
                }
                DumpMySql(reporter, flow, Join(copy, kDatabaseDump), copy);
            }
            journal["database"] = {{"type", "MYSQL"}, {"existed", existed}};
            break;
        }
        case kDbSqlServer: {
            const bool existed = SqlServerDatabaseExists(flow);
            std::string serverPath;
            if (existed) {
                serverPath = ServerPathOfCopy(copy, flow);
                CopyFolderAccess access(copy);
                SaveSqlServerCopy(flow, serverPath, Join(copy, kDatabaseBackup));
            }
            journal["database"] = {{"type", "MSSQLSRV"}, {"existed", existed}, {"serverPath", serverPath}};
            break;
        }
        default:
            journal["database"] = {{"type", "none"}};
    }
}

// ---- Putting back ----

void PutFolderBack(const std::string& copy, const nlohmann::json& entry) {
    const std::string live = entry["path"];
    const std::string saved = Join(copy, entry["saved"].get<std::string>());
    if (!entry["existed"].get<bool>()) {
        ZRSTD::DeletePath(live);
        return;
    }
    if (entry.contains("merged")) {
        PutMergedFolderBack(entry["merged"], live, saved);
        return;
    }
    // Already moved back by an earlier, interrupted rollback.
    if (!ZRSTD::IsDirectory(saved)) return;
    ZRSTD::DeletePath(live);
    ZRSTD::CreateDirectories(std::filesystem::path(live).parent_path().string(), 0755);
    if (::rename(saved.c_str(), live.c_str()) == 0) return;
    if (errno != EXDEV) ZRSTD::ThrowSystemError(errno, live);
    ZRSTD::CopyPath(saved, live);
    ZRSTD::DeletePath(saved);
}

void PutFileBack(const std::string& copy, const nlohmann::json& entry) {
    const std::string relative = entry["path"];
    const std::string live = Join(ZRSTD::GetSettingsDir(), relative), saved = Join(copy, "etc/" + relative);
    const auto mode = entry["mode"].get<unsigned>();
    ZRSTD::CreateDirectories(std::filesystem::path(live).parent_path().string(), 0750);
    if (!entry["storage"].get<bool>()) {
        ZRSTD::WriteFileAtomically(live, ZRSTD::ReadFile(saved), mode);
        return;
    }
    try {
        ZRPRSS::CopyStorageFile(saved, live);
    } catch (const ZRSTD::Error& e) {
        // The restore left something SQLite cannot open: start afresh.
        ZRSTD::SayFailure2(1, e, kModule, "PutFileBack");
        ZRSTD::DeletePath(live);
        RemoveStorageCompanions(live);
        ZRPRSS::CopyStorageFile(saved, live);
    }
    if (::chmod(live.c_str(), mode) != 0) ZRSTD::ThrowSystemError(errno, live);
}

// Files the failed restore created in the settings folder go.
void RemoveNewFiles(const nlohmann::json& files) {
    std::vector<std::string> known;
    for (const auto& f : files) known.push_back(f["path"]);
    std::vector<std::string> created;
    const std::string etc = ZRSTD::GetSettingsDir();
    ZRSTD::WalkTree(etc, [&](const ZRSTD::TreeEntry& e) {
        if (S_ISREG(e.st.st_mode) && !LeftOut(e.path) && std::find(known.begin(), known.end(), e.path) == known.end())
            created.push_back(e.path);
    });
    for (const auto& path : created) {
        ZRSTD::Trace(1, kModule, "Rollback: removing '{}', which the restore created", path);
        ZRSTD::DeletePath(Join(etc, path));
        RemoveStorageCompanions(Join(etc, path));
    }
}

void PutDatabaseBack(Reporter& reporter, const std::string& copy, const nlohmann::json& database) {
    const bool existed = database.value("existed", false);
    if (database["type"] == "MYSQL") {
        FlowData flow;
        ReadDatabaseFacts(flow);
        if (TablesMove(database)) PutTablesBack(reporter, flow, copy, database);
        else if (existed) LoadMySql(reporter, flow, Join(copy, kDatabaseDump), copy);
        else DropMySqlDatabase(flow, false);
    } else if (database["type"] == "MSSQLSRV" && existed) {
        // A restore never creates a SQL Server database, so one that did
        // not exist has nothing to put back.
        FlowData flow;
        ReadDatabaseFacts(flow);
        CopyFolderAccess access(copy);
        RestoreSqlServerCopy(reporter, flow, database["serverPath"].get<std::string>());
    }
}

std::vector<std::string> CopyFolders() {
    std::vector<std::string> names;
    if (!ZRSTD::IsDirectory(RollbackRoot())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(RollbackRoot())) {
        if (entry.is_directory() && !entry.is_symlink()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsComplete(const std::string& folder) { return ZRSTD::IfExists(Join(folder, kJournal)); }

nlohmann::json ReadJournal(const std::string& folder) {
    auto bytes = ZRSTD::ReadFile(Join(folder, kJournal));
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

// The database's connection, opened once for the copies whose tables are
// in a schema of their own.
class SchemaCopies {
public:
    // The schema's size when the copy in `folder` has one, else 0; with
    // `drop` the schema goes.
    std::uint64_t Visit(const std::string& folder, bool drop) {
        if (!IsComplete(folder)) {
            if (drop) DropLeftSchema(folder);
            return 0;
        }
        const nlohmann::json journal = ReadJournal(folder);
        const nlohmann::json& database = journal.value("database", nlohmann::json::object());
        if (!TablesMove(database)) return 0;
        if (!drop) return RollbackSchemaBytes(Flow(), database);
        DropRollbackSchema(Flow(), database);
        return 0;
    }

private:
    FlowData& Flow() {
        if (!m_flow) {
            m_flow = std::make_unique<FlowData>();
            ReadDatabaseFacts(*m_flow);
        }
        return *m_flow;
    }

    // A run killed while it made the copy may have left its schema, empty.
    // Failing to look costs that schema only, not the removal of the copy.
    void DropLeftSchema(const std::string& folder) noexcept {
        try {
            if (Flow().nInstalledDbType == kDbMySql) DropLeftRollbackSchema(Flow(), folder);
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, kModule, "DropLeftSchema");
        }
    }

    std::unique_ptr<FlowData> m_flow;
};

}  // namespace

std::string RollbackRoot() { return Join(ZRSTD::GetSuiteRoot(), "rollback"); }

SafetyCopy SafetyCopy::Make(Reporter& reporter, const std::vector<SavedPlace>& places, FlowData* flow) {
    ZRSTD::Measure measure(kModule, "SafetyCopy::Make");
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextSavingForRollback));
    std::string copy;
    nlohmann::json journal = {{"version", 1}};
    bool keep = false;
    try {
        copy = NewCopyFolder();
        SaveSettingsFolder(copy, journal);
        SaveFolders(copy, places, journal);
        if (flow) SaveDatabase(reporter, copy, *flow, journal);
        else journal["database"] = {{"type", "none"}};
        // The journal makes the copy count: written atomically, before the
        // folders and the database's tables are moved into it.
        ZRSTD::WriteFileAtomically(Join(copy, kJournal), journal.dump(1), 0600);
        MoveAsideAll(reporter, copy, journal, flow, keep);
        reporter.StepOk();
        ZRSTD::Trace(1, kModule, "Safety copy made in '{}'", copy);
        return SafetyCopy(copy, std::move(journal));
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(1, err, kModule, "SafetyCopy::Make");
        if (keep) throw;
        if (!copy.empty()) {
            try {
                // The schema is empty here: the tables never moved, or
                // were put back.
                if (flow && TablesMove(journal.value("database", nlohmann::json::object())))
                    DropRollbackSchema(*flow, journal["database"]);
                ZRSTD::DeletePath(copy);
            } catch (...) {
                ZRSTD::SayCurrentFailure(1, kModule, "SafetyCopy::Make");
            }
        }
        const std::string why = ZRSTD::IsErrorLocalized(err) ? ZRSTD::LocFormatErrorString(err) : err.what();
        err.WithLoc(ZRSTD::LocRecord{ZRBK::messages::kModule, ZRBK::kTextSafetyCopyFailed,
                                     {copy.empty() ? RollbackRoot() : copy, why}});
        throw err;
    }
}

SafetyCopy SafetyCopy::Newest() {
    auto names = CopyFolders();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const std::string folder = Join(RollbackRoot(), *it);
        if (!IsComplete(folder)) continue;
        return SafetyCopy(folder, ReadJournal(folder));
    }
    ThrowLocalizedError(ZRBK::kTextNoSafetyCopy, RollbackRoot());
}

void SafetyCopy::RollBack(Reporter& reporter) {
    ZRSTD::Measure measure(kModule, "SafetyCopy::RollBack", 1);
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextRollingBack));
    for (const auto& folder : m_journal["folders"]) PutFolderBack(m_folder, folder);
    // The registry holds the unfinished-restore flag: it comes back last,
    // once everything else is in place.
    const std::string registry = ZRPRSS::GetRegistryLocation();
    const nlohmann::json* registryEntry = nullptr;
    for (const auto& file : m_journal["files"]) {
        if (Join(ZRSTD::GetSettingsDir(), file["path"].get<std::string>()) == registry) registryEntry = &file;
        else PutFileBack(m_folder, file);
    }
    RemoveNewFiles(m_journal["files"]);
    PutDatabaseBack(reporter, m_folder, m_journal["database"]);
    if (registryEntry) PutFileBack(m_folder, *registryEntry);
    reporter.StepOk();
}

void SafetyCopy::Remove() noexcept {
    try {
        ZRSTD::DeletePath(m_folder);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "SafetyCopy::Remove");
    }
}

void RollBackLastRestore(Reporter& reporter, ServiceGuardHolder& holder) {
    ZRSTD::Measure measure(kModule, "RollBackLastRestore", 1);
    SafetyCopy copy = SafetyCopy::Newest();
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextOpeningScm));
    holder.reset();
    holder = std::make_shared<ZRBK::BackupAutoStopServerServices>();
    reporter.StepOk();
    copy.RollBack(reporter);
    MarkRestoreFinished();
    // What is left of the copy goes once the services are back.
    BringServicesBack(reporter, holder);
    copy.Remove();
    PruneSafetyCopies(reporter);
    // The driver fails the run when a service did not come back.
    if (!holder->RecoveryFailed())
        reporter.ReportMessage("\n" + TimeStampPrefix() + ZRBK::Text(ZRBK::kTextCompleted) + "\n\n");
}

void PruneSafetyCopies(Reporter& reporter) noexcept {
    try {
        const std::uint32_t keep = ZRPRSS::LoadServerFlag("ZRBACKUP_RollbackCopies", kDefaultCopiesKept);
        auto names = CopyFolders();
        std::uint32_t complete = 0;
        SchemaCopies schemas;
        std::uint64_t schemaBytes = 0;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            const std::string folder = Join(RollbackRoot(), *it);
            if (IsComplete(folder) && complete++ < keep) {
                schemaBytes += schemas.Visit(folder, false);
                continue;
            }
            reporter.ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextRemovingSafetyCopy, {folder}));
            // The folder goes last: its journal names the schema.
            schemas.Visit(folder, true);
            ZRSTD::DeletePath(folder);
            reporter.StepOk();
        }
        if (complete == 0 || keep == 0) return;
        const double megabytes = static_cast<double>(DiskUsed(RollbackRoot()) + schemaBytes) / 1048576.0;
        reporter.ReportMessage(
            ZRBK::Text(ZRBK::kTextSafetyCopiesKept, {RollbackRoot(), fmt::format("{:.1f}", megabytes)}) + "\n");
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "PruneSafetyCopies");
    }
}

}  // namespace ZRBK

/*
 * Runs the SQL Server side of a folder backup or restore. A backup asks the server to write a
 * BACKUP file to a path it can reach (ServerBackupFile picks the Windows or Linux form). It then
 * waits until the file shows up here, and moves it from the share folder into the backup folder
 * when a share was used. A restore reads where the existing database keeps its files and maps the
 * backup's logical files onto them as MOVE clauses. It then restores under single-user access,
 * with one retry when another session takes the database back. PrepareDb checks the database
 * before a backup, and RequireSqlServerRights checks the login's rights up front. Server errors
 * leave through ThrowSqlStepError.
 */
#include "common/module.h"
#include "database/sql_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "database/db_host.h"
#include "database/ha_restore.h"
#include "database/process_sql.h"
#include "db/db_error.h"
#include "database/mssql_checks.h"
#include "fs/tree_copy.h"
#include "loc/localization.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// Seconds WaitForBackupFile waits when the server flag kBackupFileWaitFlag gives no value.
constexpr std::uint32_t kDefaultFileWaitSec = 60;

// A file of a database as the server lists it.
struct DbFile {
    std::string name;      // logical name
    std::string physical;  // the server's path
    // PlanFileMoves pairs "ROWS" with "D" and "LOG" with "L"; any other type turns that pairing
    // off.
    std::string type;      // "ROWS"/"LOG"/... for a database, "D"/"L"/... for a backup
};

// Reads the first three columns of each row, in the order name, physical path, type; a NULL column
// becomes an empty string, and a query with no rows gives an empty vector.
std::vector<DbFile> FilesOf(ZRDB::DbConnection& connection, const std::string& query) {
    std::vector<DbFile> files;
    for (auto rs = connection.ExecuteQuery(query); !rs->IsEOF(); rs->MoveNext())
        files.push_back({rs->GetField(0).value_or(""), rs->GetField(1).value_or(""), rs->GetField(2).value_or("")});
    return files;
}

// Splits a server's path at its last separator of either kind.
std::pair<std::string, std::string> SplitServerPath(const std::string& path) {
    // Example: "C:\Data\db.mdf" gives {"C:\Data", "db.mdf"}; "db.mdf" gives {"", "db.mdf"}; a path
    // ending in a separator gives an empty name.
    const size_t at = path.find_last_of("/\\");
    if (at == std::string::npos) return {std::string(), path};
    return {path.substr(0, at), path.substr(at + 1)};
}

// Where each logical file of the backup goes on the server, by name.
std::map<std::string, std::string> PlanFileMoves(const std::vector<DbFile>& existing, const std::vector<DbFile>& backup,
                                                 const std::string& dbName) {
    // Two plans. When the database has exactly one ROWS and one LOG file and the backup exactly
    // one D and one L file, each backup file takes the existing path of its type; e.g. backup X
    // (D) goes to C:\D\Db.mdf and X_log (L) to C:\L\Db_log.ldf. Otherwise each backup file keeps
    // its file name in the existing data or log folder.
    bool mayUseType2Physical = existing.size() == 2;
    std::map<std::string, std::string> existingFiles, typeMap;
    std::string dbDir, logDir;
    for (const DbFile& f : existing) {
        existingFiles[f.name] = f.physical;
        if (mayUseType2Physical) {
            // Only these two types can pair; a FILESTREAM or other file turns pairing off.
            const char* key = f.type == "ROWS" ? "D" : f.type == "LOG" ? "L" : nullptr;
            if (!key) {
                ZRSTD::Trace(1, kModule, "Unexpected DB file type '{}'", f.type);
                mayUseType2Physical = false;
            } else if (typeMap.count(key)) {
                ZRSTD::Trace(1, kModule, "Unexpected number of DB files of type '{}'", f.type);
                mayUseType2Physical = false;
            } else {
                typeMap[key] = f.physical;
            }
        }
        // The first file of each kind names its folder.
        std::string& dir = f.type == "LOG" ? logDir : dbDir;
        // Every type other than LOG counts toward the data folder.
        if (dir.empty()) dir = SplitServerPath(f.physical).first;
    }
    // A database listing only one kind of file uses that folder for both kinds.
    if (dbDir.empty()) dbDir = logDir;
    if (logDir.empty()) logDir = dbDir;
    ZRSTD::Trace(4, kModule, "wstrDbDir:'{}', wstrLogDir:'{}'", dbDir, logDir);
    // The database must already exist on the server: its files say where the restored ones go.
    if (logDir.empty() || dbDir.empty())
        ZRSTD::ThrowGeneral("The database server lists no files of the database '" + dbName +
                            "': the database must exist on the server before it is restored.");

    // Pairing also needs exactly two backup files; with three, each goes by folder instead.
    if (backup.size() != 2) mayUseType2Physical = false;
    std::map<std::string, std::string> pairMap, moveMap;
    std::map<std::string, int> pairedTypes;
    for (const DbFile& f : backup) {
        ZRSTD::Trace(4, kModule, "'{}'->'{}'; type:{}", f.name, f.physical, f.type);
        if (mayUseType2Physical) {
            auto target = typeMap.find(f.type);
            if (target == typeMap.end()) {
                ZRSTD::Trace(1, kModule, "Unknown backup file type '{}'", f.type);
                mayUseType2Physical = false;
            } else if (pairMap.count(f.name) || pairedTypes[f.type]++ > 0) {
                ZRSTD::Trace(1, kModule, "Unexpected number of backup files of type '{}'", f.type);
                mayUseType2Physical = false;
            } else {
                pairMap[f.name] = target->second;
            }
        }
        // Built for every file whatever the mode, so the folder plan is ready when pairing fails
        // part way.
        moveMap[f.name] = ServerJoin(f.type == "L" ? logDir : dbDir, SplitServerPath(f.physical).second);
    }
    // With equal counts, a backup file whose logical name exists on the server goes back to that
    // file's own path. E.g. existing {Db, Db_log} and backup {Db, Db_log} restore onto the same
    // physical files.
    if (moveMap.size() == existingFiles.size()) {
        for (auto& [name, path] : moveMap) {
            if (auto e = existingFiles.find(name); e != existingFiles.end()) path = e->second;
        }
    }
    ZRSTD::Trace(4, kModule, "PlanFileMoves: bMayUseType2Physical={:d},", mayUseType2Physical);
    // pairMap is returned only when it holds both files, since any gap cleared the flag.
    return mayUseType2Physical ? pairMap : moveMap;
}

// The server has written the file; it must become visible here, which may
// take a moment when the folder is a network folder.
void WaitForBackupFile(const std::string& path) {
    // One check per second, at most `limit` waits, so roughly `limit` seconds in all. With a limit
    // of 0 the file is checked just once after the loop.
    const std::uint32_t limit = ZRPRSS::LoadServerFlag(kBackupFileWaitFlag, kDefaultFileWaitSec);
    for (std::uint32_t waits = 0; !ZRSTD::IfExists(path) && waits < limit; ++waits) {
        ZRSTD::Trace(4, kModule, "File '{}' still not found", path);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!ZRSTD::IfExists(path)) {
        // The suite's error has the number of the program's message.
        ZRSTD::Error err("ZRSTD", ZRBK::kTextFileNotFound, {path});
        err.WithLoc(ZRSTD::LocRecord{ZRBK::messages::kModule, ZRBK::kTextFileNotFound, {path}});
        throw err;
    }
}

// The file the server wrote through the share goes into the backup folder,
// owned by this run and readable by it only (it holds the whole database).
void MoveIntoFolder(const std::string& from, const std::string& to) {
    // rename() keeps the move atomic within one file system. EXDEV means the share folder is on
    // another one, so the file is copied and the source removed; any other error is thrown.
    ZRSTD::CheckIo(ZRSTD::IoOp::kRename, to);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        if (errno != EXDEV) ZRSTD::ThrowSystemError(errno, to);
        ZRSTD::CopyPath(from, to);
        ZRSTD::DeletePath(from);
    }
    // Either failure throws with the errno of the call that failed.
    if (::chown(to.c_str(), ::geteuid(), ::getegid()) != 0 || ::chmod(to.c_str(), 0600) != 0)
        ZRSTD::ThrowSystemError(errno, to);
}

constexpr unsigned kInUse = 3101;            // exclusive access could not be obtained
// Server error for a procedure that does not exist; PrepareDb uses it to tell a missing
// zqsrv_fixdb from a repair that ran and failed.
constexpr unsigned kNoSuchProcedure = 2812;

// The database for this session alone while it is restored: ROLLBACK
// IMMEDIATE ends the other sessions' work on it (clients that only
// reconnect after KILL would take it back), and MULTI_USER returns on
// every way out. A database that is not online (restoring) has no
// sessions to end, and refuses the change.
class ExclusiveAccess {
public:
    // A missing or non-ONLINE database leaves m_name empty, so neither the constructor nor the
    // destructor changes anything. If the ALTER throws, the object is never constructed and no
    // MULTI_USER follows.
    ExclusiveAccess(ZRDB::DbConnection& connection, const std::string& dbName) : m_connection(connection) {
        auto rs = connection.ExecuteQuery("SELECT state_desc FROM sys.databases WHERE name = " +
                                          connection.MakeStringLiteral(dbName, true));
        if (rs->IsEOF() || rs->GetField(0).value_or("") != "ONLINE") return;
        m_name = connection.MakeIdentifier(dbName);
        connection.ExecuteStatement("ALTER DATABASE " + m_name + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
    }
    // Errors are logged, not thrown, since a destructor that throws during unwinding would end the
    // program.
    ~ExclusiveAccess() {
        if (m_name.empty()) return;
        try {
            m_connection.ExecuteStatement("ALTER DATABASE " + m_name + " SET MULTI_USER");
        } catch (const ZRSTD::Error& err) {
            ZRSTD::SayFailure2(1, err, kModule, "ExclusiveAccess");
        }
    }
    // A copy would run MULTI_USER a second time.
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

private:
    // Held by reference: the connection must outlive this object.
    ZRDB::DbConnection& m_connection;
    std::string m_name;
};

// The server writes the file itself, to a path in its own OS's form. `withLog` adds the log backup
// that an availability group or mirroring pair needs.
void BackupSqlServer(const BackupPlace& place, const ServerBackupFile& file, FlowData& flow,
                     ZRDB::DbConnection& connection, bool withLog) {
    ZRSTD::Trace(4, kModule, "Will try now back up SQL database to '{}' (linuxpath = '{}')...", file.windowsPath,
                 file.linuxPath);
    const bool onLinux = ZRBK::IsLinuxSQL(connection);
    const std::string name = connection.MakeIdentifier(flow.wstrDbName);
    try {
        // INIT: a device appends a backup to the sets it holds, and a restore reads the first.
        connection.ExecuteStatement("BACKUP DATABASE " + name + " TO DISK=" + connection.MakeStringLiteral(file.Path(onLinux), true) +
                                    " WITH INIT");
        // A database in an availability group or a mirroring pair keeps its
        // log until a log backup: it is emptied here.
        if (withLog) connection.ExecuteStatement("BACKUP LOG " + name + " TO DISK = 'NUL:';");
    } catch (const ZRSTD::Error& err) {
        // A failure of either statement is reported with the folder as the server sees it.
        ThrowSqlStepError(ZRBK::kTextServerBackupFailed, err, file.Folder(onLinux));
    }
    // Only a Windows server writes through the share. A Linux server writes to linuxFolder, which
    // lands in place.folder.
    const bool throughShare = !onLinux && !place.shareUnc.empty();
    const std::string written = ZRSTD::JoinPath(throughShare ? place.shareFolder : place.folder, kDbBackupFile);
    WaitForBackupFile(written);
    if (throughShare) MoveIntoFolder(written, ZRSTD::JoinPath(place.folder, kDbBackupFile));
    ZRSTD::Trace(4, kModule, "Backup of SQL database succeeded.");
}

}  // namespace

// linuxPath is always set by Sibling; windowsPath is empty when no Windows name of the folder
// exists, which is an error only for a Windows server.
const std::string& ServerBackupFile::Path(bool onLinux) const {
    if (onLinux) return linuxPath;
    if (windowsPath.empty())
        ZRSTD::ThrowGeneral("The database server runs on Windows and cannot reach the backup folder '" + localFolder +
                            "' of this computer: use a folder on a CIFS/SMB mount or a //host/share folder that both "
                            "computers reach, or let this program share the folder (server flag ZRBACKUP_DisableAI = 0).");
    return windowsPath;
}

// Keeps the folders and flags and points both paths at `fileName`.
ServerBackupFile ServerBackupFile::Sibling(const std::string& fileName) const {
    ServerBackupFile file = *this;
    file.windowsPath = windowsFolder.empty() ? std::string() : ServerJoin(windowsFolder, fileName);
    file.linuxPath = ServerJoin(linuxFolder, fileName);
    return file;
}

// Logs the failure under the step's name, then rethrows a copy of `err` carrying the localized
// message. Its arguments are the folder, the server's native error number (or the error's own code
// when that is 0), and the server's text (or what() when empty). It never returns.
void ThrowSqlStepError(int message, const ZRSTD::Error& err, const std::string& folder) {
    ZRSTD::SayFailure2(1, err, kModule,
                       message == ZRBK::kTextServerRestoreFailed ? "RestoreSQLServer" : "ProcessSQL_SqlServer");
    const unsigned native = ZRDB::NativeCode(err);
    const std::string text = ZRDB::ServerText(err);
    ZRSTD::Error out = err;
    out.WithLoc(ZRSTD::LocRecord{ZRBK::messages::kModule, message,
                                 {folder, std::to_string(native != 0 ? native : static_cast<unsigned>(err.Code())),
                                  text.empty() ? std::string(err.what()) : text}});
    throw out;
}

// Examples: ("C:\Bk", "a.bkp") gives "C:\Bk\a.bkp"; ("/var/bk", "a.bkp") gives "/var/bk/a.bkp"; a
// folder holding both kinds of separator is joined with '/'; an empty folder gives the name alone.
std::string ServerJoin(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/' || folder.back() == '\\') return folder + name;
    const bool windows = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos;
    return folder + (windows ? '\\' : '/') + name;
}

ServerBackupFile ServerBackupFileOf(const BackupPlace& place, const std::string& fileName) {
    ServerBackupFile file;
    file.localFolder = place.shareFolder.empty() ? place.folder : place.shareFolder;
    // False only for a restore through a share.
    file.serverMayWrite = place.shareUnc.empty() || !place.restore;
    file.windowsFolder = place.shareUnc.empty() ? WindowsNameOfFolder(place.folder) : place.shareUnc;
    // A server on Linux without a path of its own runs on this computer or
    // sees the folder under the same path.
    file.linuxFolder = place.linuxFolder.empty() ? place.folder : place.linuxFolder;
    return file.Sibling(fileName);
}

// Only for a SQL Server backup. A failed check or shrink gets one repair and one more check inside
// InPhase. A missing repair procedure (2812) gives an error that says so; any other repair error,
// or a second failed check, propagates.
void PrepareDb(Reporter& reporter, const BackupPlace& place, bool fixUp, FlowData& flow) {
    if (place.restore || flow.nBackupDbType != kDbSqlServer) return;
    ZRSTD::Measure measure(kModule, "PrepareDb");
    auto connection = GetConnection(flow);
    ZRDB::AutoUnlock lock(*connection);
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextCheckingDatabase));
    ZRBK::ServerLabels_CheckIDs(*connection);
    // The name goes in as a string literal: nothing in it can change the statement.
    const std::string check = "DBCC CHECKDB(" + connection->MakeStringLiteral(flow.wstrDbName, false) + ") WITH NO_INFOMSGS;";
    try {
        connection->ExecuteStatement(check);
        // Shrinking is off unless the server flag is set; with `fixUp` the repair procedure runs
        // before the shrink.
        if (ZRPRSS::LoadServerFlag("ZRSRV_BKP_SHRINK", false)) {
            if (fixUp) connection->ExecuteStatement("EXEC zqsrv_fixdb;");
            connection->ExecuteStatement("DBCC SHRINKDATABASE(0) WITH NO_INFOMSGS;");
        }
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(1, err, kModule, "PrepareDb");
        // One repair; when it fails, the run ends with the repair's code.
        InPhase(kResultCorrupt, [&] {
            try {
                connection->ExecuteStatement("EXEC zqsrv_fixdb");
            } catch (const ZRSTD::Error& repair) {
                if (ZRDB::NativeCode(repair) != kNoSuchProcedure) throw;
                ZRSTD::Error out("ZRSTD", ZRSTD::kErrorGeneral,
                                 {"The check of the database '" + flow.wstrDbName + "' before the backup failed (" +
                                  std::string(err.what()) + "), and the database has no repair procedure zqsrv_fixdb to run. "
                                  "Repair the database (DBCC CHECKDB) and run the backup again."});
                throw out;
            }
            connection->ExecuteStatement(check);
        });
    }
    reporter.StepOk();
}

void CheckThirdPartyConnection(Reporter& reporter, FlowData& flow, ZRDB::DbConnection& connection) {
    if (flow.nBackupDbType != kDbSqlServer) return;
    ZRSTD::Measure measure(kModule, "CheckThirdPartyConnection");
    // Read before the check. With killing on, the other sessions are only reported, since the
    // restore's ExclusiveAccess ends them; with it off, they stop the run.
    const bool kill = ZRPRSS::LoadServerFlag("ZRSRV_KILL_3DPARTY_CONNECTIONS", true);
    if (!ZRBK::Check3dPartyConnections(connection, flow.wstrDbName)) return;
    const std::string text = ZRSTD::LocalizeString(ZRSTD::kTextThirdPartyConnections);
    reporter.ReportMessage(TimeStampPrefix() + text + "\n");
    if (kill) return;
    ZRSTD::Error err("ZRSTD", ZRSTD::kErrorNotFound, {text});
    err.WithLoc(ZRSTD::LocRecord{"ZRSTD", ZRSTD::kTextThirdPartyConnections, {}});
    throw err;
}

// Order matters. The third-party check runs for a restore only. Availability-group and mirroring
// state is read with db_name(), so it must come before "use master". Rights are checked before
// anything is changed. Then the backup or the matching restore runs under kResultDatabase.
void ProcessSQL_SqlServer(Reporter& reporter, const BackupPlace& place, FlowData& flow) {
    ZRSTD::Measure measure(kModule, "ProcessSQL_SqlServer");
    const ServerBackupFile file = ServerBackupFileOf(place, kDbBackupFile);
    auto connection = GetConnection(flow);
    ZRDB::AutoUnlock lock(*connection);
    if (place.restore) CheckThirdPartyConnection(reporter, flow, *connection);
    const bool alwaysOn = ZRBK::IsAlwaysOnEnabled(*connection, "db_name()");
    const bool mirrored = ZRBK::IsMirroringEnabled(*connection, "db_name()");
    RequireSqlServerRights(*connection, flow.wstrDbName, place.restore, alwaysOn || mirrored, alwaysOn, "");
    // The session leaves the database, which RESTORE could not replace while this session is using
    // it.
    connection->ExecuteStatement("use master");
    InPhase(kResultDatabase, [&] {
        reporter.ReportMessage(TimeStampPrefix() +
                               ZRBK::Text(place.restore ? ZRBK::kTextRestoringDatabase : ZRBK::kTextBackingUpDatabase));
        if (!place.restore) BackupSqlServer(place, file, flow, *connection, alwaysOn || mirrored);
        else if (alwaysOn) RestoreAlwaysOnServer(reporter, flow, *connection, file);
        else if (mirrored) RestoreMirroringServer(reporter, flow, *connection, file);
        else RestoreSQLServer(flow, *connection, file, false);
        reporter.StepOk();
    });
}

// True only for SQL Server with no share folder, when the server runs on this computer or no
// connection parameters are known.
bool DbServerWorksInFolder(const BackupPlace& place, const FlowData& flow) {
    if (flow.nBackupDbType != kDbSqlServer || !place.shareFolder.empty()) return false;
    return !flow.pConnectionParams || IsThisComputer(DbHostName(*flow.pConnectionParams));
}

// The existing files are read before the backup's file list so that PlanFileMoves can place the
// restored ones. `noRecovery` leaves the database restoring so that RestoreSqlServerLog can
// follow.
void RestoreSQLServer(FlowData& flow, ZRDB::DbConnection& connection, const ServerBackupFile& file, bool noRecovery) {
    ZRSTD::Measure measure(kModule, "RestoreSQLServer");
    ZRDB::AutoUnlock lock(connection);
    ZRSTD::Trace(4, kModule, "Will try now restore SQL database from '{}' (linuxpath = '{}')...", file.windowsPath,
                 file.linuxPath);
    const bool onLinux = ZRBK::IsLinuxSQL(connection);
    const std::string source = connection.MakeStringLiteral(file.Path(onLinux), true);
    const auto existing = FilesOf(connection,
        "SELECT i2.name, i2.physical_name, i2.type_desc FROM sys.databases AS i1 INNER JOIN sys.master_files AS i2 "
        "ON i1.database_id = i2.database_id WHERE i1.name = " + connection.MakeStringLiteral(flow.wstrDbName, true));
    std::string moves;
    try {
        const auto backup = FilesOf(connection, "RESTORE FILELISTONLY FROM DISK=" + source);
        for (const auto& [name, path] : PlanFileMoves(existing, backup, flow.wstrDbName)) {
            moves += ", MOVE " + connection.MakeStringLiteral(name, true) + " TO " + connection.MakeStringLiteral(path, true);
        }
    } catch (const ZRSTD::Error& err) {
        // An error without a native code (e.g. PlanFileMoves' own) keeps its text; server errors
        // get the step's message.
        if (ZRDB::NativeCode(err) == 0) throw;
        ThrowSqlStepError(ZRBK::kTextServerRestoreFailed, err, file.Folder(onLinux));
    }
    const std::string restore = "RESTORE DATABASE " + connection.MakeIdentifier(flow.wstrDbName) + " FROM DISK=" + source +
                                " WITH " + (noRecovery ? "REPLACE, NORECOVERY" : "REPLACE") + moves;
    const bool exclusive = ZRPRSS::LoadServerFlag("ZRSRV_KILL_3DPARTY_CONNECTIONS", true);
    try {
        // At most two attempts. `access` lives for one iteration, so MULTI_USER returns before the
        // retry and SINGLE_USER with ROLLBACK IMMEDIATE is taken afresh. A break also ends it.
        for (int attempt = 1;; ++attempt) {
            std::optional<ExclusiveAccess> access;
            if (exclusive) access.emplace(connection, flow.wstrDbName);
            try {
                connection.ExecuteStatement(restore);
                break;
            } catch (const ZRSTD::Error& err) {
                // A client that reconnected at once took the database back: once more.
                if (!exclusive || attempt > 1 || ZRDB::NativeCode(err) != kInUse) throw;
                ZRSTD::Trace(1, kModule, "RestoreSQLServer: the database was in use again; trying once more");
            }
        }
    } catch (const ZRSTD::Error& err) {
        ThrowSqlStepError(ZRBK::kTextServerRestoreFailed, err, file.Folder(onLinux));
    }
    ZRSTD::Trace(4, kModule, "Restore of SQL database succeeded.");
}

// Needs a database left restoring by RestoreSQLServer with noRecovery; NORECOVERY keeps it
// restoring for the next log or the recovery.
void RestoreSqlServerLog(FlowData& flow, ZRDB::DbConnection& connection, const ServerBackupFile& file) {
    ZRDB::AutoUnlock lock(connection);
    const bool onLinux = ZRBK::IsLinuxSQL(connection);
    try {
        connection.ExecuteStatement("RESTORE LOG " + connection.MakeIdentifier(flow.wstrDbName) + " FROM DISK=" +
                                    connection.MakeStringLiteral(file.Path(onLinux), true) + " WITH NORECOVERY");
    } catch (const ZRSTD::Error& err) {
        ThrowSqlStepError(ZRBK::kTextServerRestoreFailed, err, file.Folder(onLinux));
    }
}

// Reads all 11 rights in one row, skips every check for sysadmin, and collects every missing right
// into a single access-denied error. A backup needs BACKUP DATABASE, plus BACKUP LOG for a
// high-availability database; a restore of such a database needs both to seed the replicas.
void RequireSqlServerRights(ZRDB::DbConnection& connection, const std::string& dbName, bool restore,
                            bool highAvailability, bool availabilityGroup, const std::string& server) {
    ZRDB::AutoUnlock lock(connection);
    const std::string db = connection.MakeStringLiteral(dbName, true);
    auto rs = connection.ExecuteQuery(
        "SELECT IS_SRVROLEMEMBER('sysadmin'), IS_SRVROLEMEMBER('dbcreator'), "
        "HAS_PERMS_BY_NAME(" + db + ", 'DATABASE', 'CONTROL'), HAS_PERMS_BY_NAME(" + db + ", 'DATABASE', 'ALTER'), "
        "HAS_PERMS_BY_NAME(" + db + ", 'DATABASE', 'BACKUP DATABASE'), HAS_PERMS_BY_NAME(" + db + ", 'DATABASE', 'BACKUP LOG'), "
        "HAS_PERMS_BY_NAME(NULL, NULL, 'VIEW SERVER STATE'), HAS_PERMS_BY_NAME(NULL, NULL, 'VIEW ANY DEFINITION'), "
        "HAS_PERMS_BY_NAME(NULL, NULL, 'CREATE ANY DATABASE'), HAS_PERMS_BY_NAME(NULL, NULL, 'ALTER ANY DATABASE'), "
        "HAS_PERMS_BY_NAME(NULL, NULL, 'ALTER ANY AVAILABILITY GROUP')");
    // NULL: the server cannot tell (a database that is not online, e.g. left
    // restoring by a restore that failed): the statement itself will say.
    std::vector<bool> has;
    // Per field: "1" means granted, a NULL counts as granted, and any other value ("0") does not.
    // With no row at all, every right counts as missing.
    for (size_t i = 0; i < 11; ++i) has.push_back(!rs->IsEOF() && rs->GetField(i).value_or("1") == "1");
    // Must follow the column order of the SELECT above.
    enum { kSysadmin, kDbcreator, kControl, kAlter, kBackup, kBackupLog, kViewState, kViewDefinition, kCreateDb, kAlterDb, kAlterGroup };
    if (has[kSysadmin]) return;
    std::vector<std::string> missing;
    const bool seeds = restore && highAvailability;  // the backups that seed the other replicas
    if ((!restore || seeds) && !has[kBackup]) missing.push_back("BACKUP DATABASE on the database");
    if (((!restore && highAvailability) || seeds) && !has[kBackupLog]) missing.push_back("BACKUP LOG on the database");
    if (restore) {
        if (!has[kDbcreator] && !has[kControl]) missing.push_back("the right to restore it (membership in dbcreator, or ownership of the database)");
        if (!has[kAlter]) missing.push_back("ALTER on the database");
        // Any of the three rights lets the login read sys.master_files for the other database.
        if (!has[kViewDefinition] && !has[kCreateDb] && !has[kAlterDb]) missing.push_back("VIEW ANY DEFINITION (to read where its files are)");
        // Needed only when other sessions are reported instead of ended.
        if (!ZRPRSS::LoadServerFlag("ZRSRV_KILL_3DPARTY_CONNECTIONS", true) && !has[kViewState])
            missing.push_back("VIEW SERVER STATE (to see other sessions)");
        if (availabilityGroup && !has[kAlterGroup]) missing.push_back("ALTER ANY AVAILABILITY GROUP");
    }
    if (missing.empty()) return;
    std::string list;
    // Joined with ", " in the order the checks run.
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorAccessDenied,
                      {"The login of the database server" + (server.empty() ? std::string() : " '" + server + "'") + " lacks what the " +
                       (restore ? "restore" : "backup") + " of the database '" + dbName + "' needs: " + list +
                       ". Grant these, or make the login a member of the sysadmin role."});
}

// True when sys.databases lists the name; says nothing about its state.
bool SqlServerDatabaseExists(FlowData& flow) {
    auto connection = GetConnection(flow);
    ZRDB::AutoUnlock lock(*connection);
    auto rs = connection->ExecuteQuery("SELECT name FROM sys.databases WHERE name = " +
                                       connection->MakeStringLiteral(flow.wstrDbName, true));
    return !rs->IsEOF();
}

// `serverPath` is the file as the server names it, and `localPath` the same file as seen here;
// INIT overwrites any backup sets already in it.
void SaveSqlServerCopy(FlowData& flow, const std::string& serverPath, const std::string& localPath) {
    ZRSTD::Measure measure(kModule, "SaveSqlServerCopy");
    auto connection = GetConnection(flow);
    ZRDB::AutoUnlock lock(*connection);
    // A copy-only backup leaves the server's own backup chain as it was.
    connection->ExecuteStatement("BACKUP DATABASE " + connection->MakeIdentifier(flow.wstrDbName) + " TO DISK=" +
                                 connection->MakeStringLiteral(serverPath, true) + " WITH COPY_ONLY, INIT");
    WaitForBackupFile(localPath);
}

// No MOVE clauses, no retry and no ThrowSqlStepError here: the statement's own error propagates.
void RestoreSqlServerCopy(Reporter& reporter, FlowData& flow, const std::string& serverPath) {
    ZRSTD::Measure measure(kModule, "RestoreSqlServerCopy");
    auto connection = GetConnection(flow);
    ZRDB::AutoUnlock lock(*connection);
    CheckThirdPartyConnection(reporter, flow, *connection);
    connection->ExecuteStatement("use master");
    // The copy is of this server's database: its files go back where they were.
    std::optional<ExclusiveAccess> access;
    // The same server flag as RestoreSQLServer; with it off, the database keeps its other sessions
    // and RESTORE may fail with them.
    if (ZRPRSS::LoadServerFlag("ZRSRV_KILL_3DPARTY_CONNECTIONS", true)) access.emplace(*connection, flow.wstrDbName);
    connection->ExecuteStatement("RESTORE DATABASE " + connection->MakeIdentifier(flow.wstrDbName) + " FROM DISK=" +
                                 connection->MakeStringLiteral(serverPath, true) + " WITH REPLACE");
}

}  // namespace ZRBK

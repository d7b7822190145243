// The database step for SQL Server. The database server writes and reads
// the backup file itself (BACKUP DATABASE / RESTORE DATABASE), so the file
// is named to it as the server reaches the backup folder: on Linux under
// the Linux path of the folder, elsewhere through the run's temporary share
// or under the folder's own (network) path. A restore puts every file of
// the backup onto the existing database's files or into its folders: the
// target database must exist.
#pragma once

#include <string>

#include "common/progress.h"
#include "db/db_connection.h"
#include "record/flow_data.h"
#include "request/run_request.h"
#include "std/error.h"

namespace ZRBK {

// The server flag that limits the wait for the backup file to show up in
// the folder after the server wrote it, in seconds (default 60).
inline constexpr const char* kBackupFileWaitFlag = "ZRBACKUP_BackupFileWaitSec";

// The backup file as database servers name it: a server on Linux under
// `linuxPath`, any other under `windowsPath` (the run's share, else the
// folder's Windows name: see WindowsNameOfFolder). The folders go into the
// messages of a failed BACKUP or RESTORE. `localFolder` is where the file
// is on this computer; `serverMayWrite` is false for a restore through the
// (read-only) share.
struct ServerBackupFile {
    std::string windowsFolder, windowsPath;
    std::string linuxFolder, linuxPath;
    std::string localFolder;
    bool serverMayWrite = true;
    // A server on Windows that cannot name the folder is refused here,
    // before it is given anything.
    const std::string& Path(bool onLinux) const;
    const std::string& Folder(bool onLinux) const { return onLinux ? linuxFolder : windowsFolder.empty() ? localFolder : windowsFolder; }
    // Another file of the same folder.
    ServerBackupFile Sibling(const std::string& fileName) const;
};
ServerBackupFile ServerBackupFileOf(const BackupPlace& place, const std::string& fileName);

// Joins a folder and a name with the separator the folder uses (a server's
// path may be a Windows path).
std::string ServerJoin(const std::string& folder, const std::string& name);

// A failing step of the server: the database error, given the program's
// message `message` (6 for a backup, 7 for a restore) that names the folder
// the server was given, the server's error number and its text.
[[noreturn]] void ThrowSqlStepError(int message, const ZRSTD::Error& err, const std::string& folder);

// The check before a backup of a SQL Server database (nothing for a
// restore or another type): the server's label check, DBCC CHECKDB, and
// with the server flag "ZRSRV_BKP_SHRINK" the fix-up procedure (when
// `fixUp`) and a shrink. When the check, fix-up or shrink fails, one repair
// ("EXEC zqsrv_fixdb" and CHECKDB again) runs under result code 11, which
// stays when the repair fails too.
void PrepareDb(Reporter& reporter, const BackupPlace& place, bool fixUp, FlowData& flow);

// Before a restore: other clients' sessions on the database are reported;
// with the server flag "ZRSRV_KILL_3DPARTY_CONNECTIONS" off (default on)
// the restore is refused while there are any (ZRSTD 1182). With it on the
// restore itself takes the database for its session alone (see
// RestoreSQLServer).
void CheckThirdPartyConnection(Reporter& reporter, FlowData& flow, ZRDB::DbConnection& connection);

// What a step needs of the database server's login, checked before
// anything is changed: a backup BACKUP DATABASE (and BACKUP LOG with
// `highAvailability`); a restore the right to restore the database
// (sysadmin, dbcreator or its owner), ALTER on it, a view of its files
// (VIEW ANY DEFINITION, CREATE ANY DATABASE or ALTER ANY DATABASE), VIEW
// SERVER STATE when other sessions refuse the restore, and for an
// availability group ALTER ANY AVAILABILITY GROUP and the backups that seed
// the other replicas. A login without them gets ZRSTD 1197 naming each
// missing right and `server`.
void RequireSqlServerRights(ZRDB::DbConnection& connection, const std::string& dbName, bool restore,
                            bool highAvailability, bool availabilityGroup, const std::string& server);

// The backup into "orvsqldb.bkp" of the folder, or the restore from it
// (also of a database in an availability group or a mirroring pair). Runs
// under result code 8, which stays when it fails. A failing BACKUP or
// RESTORE carries message 6 or 7 (folder, server error number and text).
void ProcessSQL_SqlServer(Reporter& reporter, const BackupPlace& place, FlowData& flow);

// Whether the database server of a run works in the backup folder itself,
// with the access this computer gives its account (CAutoDACL): SQL Server on
// this computer, with no temporary share between. A server on another
// computer reaches a network folder or the share with rights of its own.
bool DbServerWorksInFolder(const BackupPlace& place, const FlowData& flow);

// The plain restore on one server: the file list of the backup is placed
// onto the existing database's files (one data and one log file on both
// sides: those two; the same number of files: the files of the same
// logical names; otherwise the backup's file names in the folders of the
// existing data and log files), with NORECOVERY when `noRecovery`. An
// online database is taken for this session alone first (SET SINGLE_USER
// WITH ROLLBACK IMMEDIATE, once more when a client took it back: 3101) and
// is MULTI_USER again on every way out.
void RestoreSQLServer(FlowData& flow, ZRDB::DbConnection& connection, const ServerBackupFile& file, bool noRecovery);

// RESTORE LOG of a log backup WITH NORECOVERY (a replica or mirror being seeded).
void RestoreSqlServerLog(FlowData& flow, ZRDB::DbConnection& connection, const ServerBackupFile& file);

// The safety copy of a restore: a copy-only backup of the server's current
// database into `serverPath` (as the server names it), which must then show
// up at `localPath`; putting it back restores it over the database with
// its own files. Exists: the server has the database.
bool SqlServerDatabaseExists(FlowData& flow);
void SaveSqlServerCopy(FlowData& flow, const std::string& serverPath, const std::string& localPath);
void RestoreSqlServerCopy(Reporter& reporter, FlowData& flow, const std::string& serverPath);

}  // namespace ZRBK

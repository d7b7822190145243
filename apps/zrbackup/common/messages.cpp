/*
 * Holds the program's code-to-text tables and the helpers that turn codes into texts and errors.
 * MessageTable and AddedTable expose each table on its own, and AllTexts joins them once, the
 * suite's table first, for registration. Text formats one code of module "ZRBCKP" with its
 * parameters, and FailedLine renders any error as a one-line failure message. LocalizedError
 * builds an error that carries a ZRBCKP code and its parameters, and ThrowLocalizedError raises
 * that same error.
 */
#include "common/messages.h"

#include "snapshot/volume_snapshot.h"
#include "std/error.h"

namespace ZRBK {
namespace {

// Texts exactly as users and scripts know them, trailing blanks included.
const ZRSTD::LocEntry kMessages[] = {
    {kTextInvalidPassword, "Invalid password"},
    {2, "Error %1 ('%2') occured while stopping services"},
    {3, "Error %1 ('%2') occured while starting services"},
    {kTextDirectoryMustExist, "Directory '%1' must exist."},
    {5, "Directory '%1' must be empty"},
    {kTextServerBackupFailed,
     "Database Server returned error while backing up into directory %1. Check whether Database Server has enough "
     "permissions to access specified path. Error acquired from database server: error code %2, error mesage: "
     "'%3'. "},
    {kTextServerRestoreFailed,
     "Database Server returned error while restoring from directory %1. Check whether Database Server has enough "
     "permissions to access specified path. Error acquired from database server: error code %2, error mesage: "
     "'%3'. "},
    {kTextDumpFailed,
     "Database Server returned error while backing up into '%1'. Check whether specified path is accessible and "
     "there's enough space on device. See file file '%2' for details. "},
    {kTextLoadFailed,
     "Database Server returned error while restoring from '%1'. Possibly file is unaccessible or corrupt. See file "
     "file '%2' for details. "},
    {10, "Backup process is already running."},
    {11, "Unexpected error occured. Error info %1/%2 (%3)."},
    {kTextDowngrade,
     "Downgrade is not supported. Version of backup is higher than version of installed Administration Server."},
    {kTextIncompatibleDbServers, "Incompatible database servers."},
    {kTextFileNotFound, "Cannot find file '%1'"},
    {kTextDbNamesDiffer, "Backup and restore database name must be the same ! ('%1' and '%2')"},
    {kTextCompleted, "Operation completed successfully !"},
    {kTextEnterPassword, "Enter password: "},
    {kTextReenterPassword, "Reenter password: "},
    {kTextPasswordsDiffer, "Entered passwords differ"},
    {kTextSavingResult, "Saving result..."},
    {kTextStarting, "Starting zrbackup utility"},
    {kTextInitializingDcom, "Initializing DCOM..."},
    {kTextInitializingLibraries, "Initializing basic libraries..."},
    {kTextCheckingArguments, "Checking arguments..."},
    {kTextCheckingPaths, "Checking paths..."},
    {kTextOpeningScm, "Opening SCM..."},
    {kTextPreparing, "Preparing..."},
    {kTextBackingUpSettings, "Backing up Administration Server settings..."},
    {kTextBackingUpDatabase, "Backing up database..."},
    {kTextUploading, "Uploading files to cloud."},
    {kTextDownloading, "Downloading files from cloud."},
    {kTextRestoringSettings, "Restoring Administration Server settings..."},
    {kTextRestoringDatabase, "Restoring database..."},
    {34, "Starting service %1..."},
    {35, "Stopping service %1..."},
    {kTextFailed, "Failed"},
    {kTextCheckingDatabase, "Checking database..."},
    {kTextCheckingStorages, "Checking storages..."},
    {kTextStoragesCorrupt, "One or more storages are corrupt: %1"},
    {ZRSNAP::kTextTreeUnreadable, "Error %1 ('%2') occured while recursive checking path '%3'"},
    {ZRSNAP::kTextOtherVolume, "This path content places on defferent volumes"},
    {ZRSNAP::kTextPathUnreadable, "Error %1 ('%2') occured while analizing path '%3'"},
    {kTextServiceRecoveryFailed, "Could not create backup due to service recovery error"},
    {kTextUncPathNeeded,
     "Specify a UNC path as the destination folder. The UNC path must be available for write both from the side "
     "of Administration Server and from the side of SQL Server."},
    {kTextMigrationNeedsBkp, "Migrating process need standard backup format with .bkp file"},
    {kTextAzureMigrationNeedsBacpac, "Azure migrating process need specific backup format with .bacpac file"},
    {kTextAzureMigrationMySql, "Migrating to Azure does not support for MySQL instance"},
    {kTextBacpacToolMissing, "Bacpacgen.exe utility not found in OCC installation folder"},
    {kTextAzureBackupFailed, "Backup generating for Azure fails: %1"},
    {kTextAzureBackupUnexpected, "Unexpected error occurred while backup generating for Azure"},
    {ZRSNAP::kTextSnapshotFailed, "Error %1 ('%2') occurred while creating shadow copy for drive '%3'"},
    {ZRSNAP::kTextSnapshotDeleteFailed, "Error %1 ('%2') occurred while deleting shadow copy '%3'"},
    {ZRSNAP::kTextSnapshotAccessDenied,
     "'Access denied' error occurred while creating shadow copy. Check account permissions"},
    {ZRSNAP::kTextSnapshotNoSpace, "'Insufficient storage' error occurred while creating shadow copy"},
    {ZRSNAP::kTextSnapshotLimitReached,
     "'Maximum number of shadow copies reached' error occurred while creating shadow copy"},
    {ZRSNAP::kTextSnapshotBusy,
     "'Another shadow copy operation is already in progress' error occurred while creating shadow copy"},
    {ZRSNAP::kTextSnapshotVetoed,
     "'Shadow copy provider vetoed the operation' error occurred while creating shadow copy. Try again later when "
     "activity on the volume is reduced."},
    {ZRSNAP::kTextSnapshotUnknownError, "Unknown error (code = %1) occurred while creating shadow copy"},
};

// Texts this program adds for its own checks, within the module's range of
// string numbers (base + code below the next module's base).
const ZRSTD::LocEntry kAddedMessages[] = {
    {kTextWritingManifest, "Writing the manifest..."},
    {kTextVerifying, "Verifying the backup..."},
    {kTextNoManifest, "Warning: the backup in '%1' has no manifest (it was made by an older version); only its "
                      "server-info file, secrets and database dump can be checked."},
    {kTextDamaged, "The backup in '%1' is incomplete or damaged: %2"},
    {kTextSavingForRollback, "Saving the installation for a rollback..."},
    {kTextRolledBack, "The restore failed; the installation was rolled back to its state before the restore."},
    {kTextRollbackFailed, "The rollback failed: %1. The installation is incomplete; run 'zrbackup -rollback' to try "
                          "again."},
    {kTextNoSafetyCopy, "There is no safety copy to roll back to in '%1'."},
    {kTextRollingBack, "Rolling back the installation..."},
    {kTextSafetyCopyFailed, "The safety copy of the installation could not be made in '%1': %2. Nothing was "
                            "restored."},
    {kTextVerdictSound, "The backup in '%1' is sound."},
    {kTextVerdictUnsound, "The backup in '%1' is not sound."},
    {kTextPartOk, "%1: OK"},
    {kTextPartFailed, "%1: FAILED - %2"},
    {kTextPartWarning, "%1: %2"},
    {kTextDefaultPasswordBackup, "Warning: the backup in '%1' was made without a password of its own: anyone who "
                                 "holds it can read the server's private keys and certificate passwords in it."},
    {kTextSafetyCopyDbUnreachable, "The database server '%1' runs on another computer and cannot write a copy of the "
                                   "database into '%2' on this computer. Share that folder with it and set the server "
                                   "flag ZRBACKUP_SafetyCopyDbFolder to the folder as the database server reaches it"},
    {kTextSafetyCopiesKept, "The safety copy in '%1' keeps %2 MB of disk so that 'zrbackup -rollback' can undo "
                            "the restore (server flag ZRBACKUP_RollbackCopies: 0 keeps none)."},
    {kTextServicesHeld, "The Administration Server's services were held for %1 s."},
    {kTextStartingServices, "Starting the Administration Server's services..."},
    {kTextRemovingSafetyCopy, "Removing the older safety copy '%1'..."},
    {kTextUnsigned, "The backup in '%1' is unsigned: it has no manifest, so nothing shows that its files are the "
                    "ones the backup wrote. It was made by an older version, or its manifest was removed. Restore it "
                    "only if you trust where it comes from, with the option -allow_unsigned."},
    {kTextUnsignedRestored, "Warning: the backup in '%1' is unsigned (it has no manifest); it is restored because "
                            "-allow_unsigned was given. Nothing shows that its files are the ones the backup wrote."},
    {kTextRemovingOldBackup, "Removing the old backup '%1'..."},
    {kTextNoBackups, "There is no backup in '%1'."},
    {kTextNotABackup, "'%1' is not a backup: it holds no zrbackup.manifest and no srvinfo.dat. Name the backup's own "
                      "folder with -path."},
    {kTextNotABackupButHolds, "'%1' is not a backup itself, but it holds these backups: %2. Name one of them with "
                              "-path; 'zrbackup -list -path %1' describes them."},
    {kTextNoTerminal, "There is no terminal to ask for the password on (%1). Give the password with -password_file "
                      "FILE (a file only its owner may read) or -password_stdin."},
    {kTextWaitingForRun, "Another zrbackup run (%1) is working on this server; waiting up to %2 s for it to end..."},
    {kTextAnotherRun, "Backup process is already running: another zrbackup run (%1) is still working on this server, "
                      "so this run did not start. Run it again once that run has ended."},
    {kTextUnknownOption, "Unexpected argument '%1'. Did you mean -%2? 'zrbackup -?' lists every option."},
    {kTextNumBackupsNotNumber, "-numbackups takes a whole number of backups to keep, not '%1'."},
    {kTextNumBackupsWithoutTs, "-numbackups works with -use_ts only: it removes old time-stamped backups. Add "
                               "-use_ts, or leave -numbackups out."},
    {kTextNoInstallation, "There is no Administration Server installation in '%1' (ZRSUITE_ROOT): its settings storage "
                          "'%2' is missing. Set ZRSUITE_ROOT to the installation's folder. Nothing was done."},
    {kTextFolderNotEmpty, "Directory '%1' must be empty: a backup goes into an empty or new folder. Add -use_ts to "
                          "make a new time-stamped folder inside it for each backup."},
    {kTextUnfinishedRestore, "An earlier restore did not finish, so the installation is incomplete. Run "
                             "'zrbackup -rollback' to put it back as it was before that restore; where that is not "
                             "possible, uninstall Administration Server, install it again and restore."},
    {kTextInterrupted, "The run was interrupted (%1); the services were brought back and nothing of it was kept."},
    {kTextPreflight, "Checking what the run needs; no service is touched and nothing is written:"},
    {kTextPreflightPassed, "Every check a run makes before it holds the services passed: the run can start."},
    {kTextNotWritable, "'%1' cannot be written (a read-only file system, or not yours to write): the backup cannot "
                       "go there."},
    {kTextNotEnoughSpace, "There is not enough free space in '%1' for the backup: %2."},
    {kTextSealNeedsPassword, "A sealed backup needs a password of its own: give one with -password, -password_file or "
                             "-password_stdin. Nothing was done."},
    {kTextDefaultPasswordCloudBackup, "Warning: the cloud backup '%1' was made without a password of its own and is "
                                      "sealed under the default password: anyone who can read the storage and knows "
                                      "that password can read the server's database, settings and keys in it."},
    {kTextSealedStructureOnly, "The backup in '%1' is sealed: without its password only its structure and the layout "
                               "of its sealed files were checked, not what they hold. Give the password to check every "
                               "file."},
    {kTextServiceNotControllable, "The service '%1' cannot be controlled through the service manager: %2. A run stops "
                                  "the server's services through it, so it would fail. Start the service manager or "
                                  "repair its configuration, then check again. Nothing was done."},
    {kTextRemovingPartial, "Removing the unfinished backup '%1' that an interrupted run left..."},
    {kTextShareUnusable, "The SQL Server '%1' cannot reach a temporary share of this computer: %2. Do one of these: "
                         "join this computer's Samba server to the SQL Server's Active Directory domain (security = "
                         "ads), so that the share admits the SQL Server service's account; or enable insecure guest "
                         "logons on the SQL Server's computer (policy \"Enable insecure guest logons\", SMB signing "
                         "not required) and set the server flag ZRBACKUP_ShareGuestAllowed = 1; or put the backup "
                         "folder on a CIFS share that the SQL Server service may write and mount it here"},
};

// Copies the suite's entries and then appends the added ones, so the joined table lists every
// entry of kMessages before any of kAddedMessages, each group in the order written.
std::vector<ZRSTD::LocEntry> JoinTables() {
    // The vector holds copies of the entries; the arrays themselves stay untouched, so
    // MessageTable and AddedTable still view them separately.
    std::vector<ZRSTD::LocEntry> all(std::begin(kMessages), std::end(kMessages));
    all.insert(all.end(), std::begin(kAddedMessages), std::end(kAddedMessages));
    return all;
}

}  // namespace

// Both spans view arrays of static storage duration, so they stay valid for the whole run and
// building them never allocates.
std::span<const ZRSTD::LocEntry> MessageTable() { return kMessages; }
std::span<const ZRSTD::LocEntry> AddedTable() { return kAddedMessages; }
std::span<const ZRSTD::LocEntry> AllTexts() {
    // The function-local static is built once, on the first call, with thread-safe initialisation.
    // Later calls return a span over the same vector, which lives until the program exits, so
    // callers may keep the span.
    static const std::vector<ZRSTD::LocEntry> all = JoinTables();
    return all;
}

// Both branches end in one appended newline, so the line can be written out as it is.
std::string FailedLine(const ZRSTD::Error& err) {
    // The prefix comes from the general library's own "failed" text, ZRSTD::kTextFailed, not from
    // this module's code 36.
    std::string line = ZRSTD::LocalizeString(ZRSTD::kTextFailed) + " - ";
    // A localised error is formatted from its own record and parameters. Any other error falls
    // back to its numeric code and raw message: code 5 with message "Access denied" gives "<failed
    // text> - 5 ('Access denied')" followed by the newline.
    if (ZRSTD::IsErrorLocalized(err))
        line += ZRSTD::LocFormatErrorString(err);
    else
        line += std::to_string(err.Code()) + " ('" + err.Message() + "')";
    return line + "\n";
}

std::string Text(int code, const std::vector<std::string>& params) {
    // The code is always looked up under module "ZRBCKP", so it has to be one of the two tables'
    // codes, not a number belonging to another module.
    return ZRSTD::LocFormatModuleString(messages::kModule, code, params);
}

}  // namespace ZRBK

// Parameters are positional and an empty arg1 is dropped, so LocalizedError(code, "", "x") passes
// "x" as %1. A text that expects it as %2 will then see it in the wrong place.
ZRSTD::Error LocalizedError(int code, const std::string& arg1, const std::string& arg2, std::source_location where) {
    // At most two parameters are carried, for %1 and %2; for example,
    // LocalizedError(kTextDbNamesDiffer, "a", "b") gives {"a", "b"}.
    std::vector<std::string> params;
    if (!arg1.empty()) params.push_back(arg1);
    if (!arg2.empty()) params.push_back(arg2);
    // The error itself is the general one of domain "ZRSTD" with code kErrorLocalized and no
    // message of its own; what it says comes from the attached LocRecord, which names module
    // "ZRBCKP", the code and the parameters. The default `where` is evaluated at the caller's
    // site, so the error points at the line that asked for it.
    return ZRSTD::Error("ZRSTD", ZRSTD::kErrorLocalized, {}, where)
        .WithLoc(ZRSTD::LocRecord{ZRBK::messages::kModule, code, std::move(params)});
}

void ThrowLocalizedError(int code, const std::string& arg1, const std::string& arg2, std::source_location where) {
    // `where` is passed on unchanged, so the thrown error records the caller of
    // ThrowLocalizedError rather than this function; the throw means the function never returns,
    // as its [[noreturn]] declaration requires.
    throw LocalizedError(code, arg1, arg2, where);
}

// The program's own texts: module "ZRBCKP", the suite's 58 codes (1-15 and
// 39-58 errors, 16-38 progress lines and prompts) and the texts this program
// added for its own checks (60 and above).
#pragma once

#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "loc/localization.h"
#include "std/error.h"

namespace ZRBK {

// The program's texts are module "ZRBCKP"; ZRBK::kModule names its traces.
namespace messages {
inline constexpr const char* kModule = "ZRBCKP";
}  // namespace messages
inline constexpr int kModuleBase = 51000;

std::span<const ZRSTD::LocEntry> MessageTable();

// The codes of the suite's texts that the program raises or shows. The
// snapshot component raises its own (40-42, 51-58: snapshot/volume_snapshot.h).
enum SuiteText : int {
    kTextInvalidPassword = 1,
    kTextDirectoryMustExist = 4,         // %1: the folder
    kTextServerBackupFailed = 6,         // %1: the folder, %2: the server's error code, %3: its text
    kTextServerRestoreFailed = 7,        // %1: the folder, %2: the server's error code, %3: its text
    kTextDumpFailed = 8,                 // %1: the folder, %2: the dump tool's log
    kTextLoadFailed = 9,                 // %1: the folder, %2: the load tool's log
    kTextDowngrade = 12,
    kTextIncompatibleDbServers = 13,
    kTextFileNotFound = 14,              // %1: the file
    kTextDbNamesDiffer = 15,             // %1: the installed database, %2: the backed-up one
    kTextCompleted = 16,
    kTextEnterPassword = 17,
    kTextReenterPassword = 18,
    kTextPasswordsDiffer = 19,
    kTextSavingResult = 20,
    kTextStarting = 21,
    kTextInitializingDcom = 22,
    kTextInitializingLibraries = 23,
    kTextCheckingArguments = 24,
    kTextCheckingPaths = 25,
    kTextOpeningScm = 26,
    kTextPreparing = 27,
    kTextBackingUpSettings = 28,
    kTextBackingUpDatabase = 29,
    kTextUploading = 30,
    kTextDownloading = 31,
    kTextRestoringSettings = 32,
    kTextRestoringDatabase = 33,
    kTextFailed = 36,
    kTextCheckingDatabase = 37,
    kTextCheckingStorages = 38,
    kTextStoragesCorrupt = 39,           // %1: the corrupt storages
    kTextServiceRecoveryFailed = 43,
    kTextUncPathNeeded = 44,
    kTextMigrationNeedsBkp = 45,
    kTextAzureMigrationNeedsBacpac = 46,
    kTextAzureMigrationMySql = 47,
    kTextBacpacToolMissing = 48,
    kTextAzureBackupFailed = 49,         // %1: the tool's error
    kTextAzureBackupUnexpected = 50,
};

enum AddedText : int {
    kTextWritingManifest = 61,
    kTextVerifying = 62,
    kTextNoManifest = 63,      // %1: the backup folder
    kTextDamaged = 64,         // %1: the backup folder, %2: what is wrong
    kTextSavingForRollback = 65,
    kTextRolledBack = 66,
    kTextRollbackFailed = 67,  // %1: why
    kTextNoSafetyCopy = 68,    // %1: the rollback folder
    kTextRollingBack = 69,
    kTextSafetyCopyFailed = 70,  // %1: the rollback folder, %2: why
    kTextVerdictSound = 71,    // %1: the backup folder
    kTextVerdictUnsound = 72,  // %1: the backup folder
    kTextPartOk = 73,          // %1: the part
    kTextPartFailed = 74,      // %1: the part, %2: why
    kTextPartWarning = 75,     // %1: the part, %2: the note
    kTextDefaultPasswordBackup = 76,  // %1: the backup folder
    kTextServicesHeld = 77,           // %1: seconds
    kTextUnsigned = 78,               // %1: the backup folder
    kTextUnsignedRestored = 79,       // %1: the backup folder
    kTextRemovingOldBackup = 80,      // %1: the old backup's folder or cloud folder
    kTextShareUnusable = 81,          // %1: the database server, %2: why no share it can use can be made
    kTextSafetyCopyDbUnreachable = 90,  // %1: the database server's host, %2: the rollback folder
    kTextRemovingPartial = 91,          // %1: the unfinished backup's folder
    kTextNoBackups = 92,                // %1: the folder or cloud storage listed
    kTextNotABackup = 93,               // %1: the folder named
    kTextNotABackupButHolds = 94,       // %1: the folder named, %2: the backups in it
    kTextNoTerminal = 95,               // %1: the system error
    kTextWaitingForRun = 96,            // %1: the other run, %2: seconds
    kTextAnotherRun = 97,               // %1: the other run
    kTextUnknownOption = 98,            // %1: the option as written, %2: the nearest option
    kTextNumBackupsNotNumber = 99,      // %1: the value
    kTextNumBackupsWithoutTs = 100,
    kTextNoInstallation = 101,          // %1: the installation's root, %2: the settings storage
    kTextFolderNotEmpty = 102,          // %1: the folder
    kTextUnfinishedRestore = 103,
    kTextInterrupted = 104,             // %1: the signal's name
    kTextPreflight = 105,
    kTextPreflightPassed = 106,
    kTextNotWritable = 107,             // %1: the folder
    kTextNotEnoughSpace = 108,          // %1: the folder, %2: what is needed and what is free
    kTextSafetyCopiesKept = 109,        // %1: the rollback folder, %2: megabytes
    kTextSealNeedsPassword = 110,
    kTextSealedStructureOnly = 112,     // %1: the backup folder
    kTextServiceNotControllable = 113,  // %1: the service, %2: what the service manager answered
    kTextDefaultPasswordCloudBackup = 114,  // %1: the storage and folder
    kTextStartingServices = 130,
    kTextRemovingSafetyCopy = 131,      // %1: the safety copy's folder
};
std::span<const ZRSTD::LocEntry> AddedTable();
// Both tables, as the program registers them.
std::span<const ZRSTD::LocEntry> AllTexts();

// The localised text of `code` with its parameters; an unknown code gives "".
std::string Text(int code, const std::vector<std::string>& params = {});

// The "FAILED" line of an error: "FAILED - <localised text>" when the error
// has a text, else "FAILED - <code> ('<message>')". Ends with a line end.
std::string FailedLine(const ZRSTD::Error& err);

}  // namespace ZRBK

// Raises the general error 1199 of "ZRSTD" carrying message `code` of
// "ZRBCKP" with up to two parameters (empty ones are not passed).
[[noreturn]] void ThrowLocalizedError(int code, const std::string& arg1 = {}, const std::string& arg2 = {},
                                      std::source_location where = std::source_location::current());
// The same error for the caller to raise, for one that adds to it first (a
// result code of its own).
ZRSTD::Error LocalizedError(int code, const std::string& arg1 = {}, const std::string& arg2 = {},
                            std::source_location where = std::source_location::current());

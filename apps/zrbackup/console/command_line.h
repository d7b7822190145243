// The console's command line: options start with "-" and take the
// arguments after them as values. A "/" begins an absolute path, never an
// option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "request/run_request.h"
#include "std/secure.h"

namespace ZRBK {

// One option: its name without the leading "-", and its values, which are
// wiped when they go (some are passwords and keys).
struct CommandLineOption {
    std::string name;
    std::vector<ZRSTD::SecureString> values;
};

// Splits argv (after the program's name) into options. Values before the
// first option form an option with an empty name.
std::vector<CommandLineOption> SplitArguments(int argc, const char* const* argv);

// What the options asked for, before the check and the copy into the run request.
struct CommandLine {
    std::string wstrBackupPath;
    std::string wstrLinuxBackupPath;
    std::string wstrResultFile;
    ZRSTD::SecureString wstrSaveCertPswd;  // plain, or the protected form when bPasswordEncoded
    bool bPasswordGiven = false;           // -password or -savecert, possibly empty
    std::string wstrPasswordFile;          // the password is in this file
    bool bPasswordStdin = false;           // the password comes on standard input
    std::int32_t nBackupsLimit = 0;
    std::string wstrS3StorageName;
    std::string wstrS3StoragePath;
    std::string wstrS3StorageLogin;
    ZRSTD::SecureString wstrS3StorageProtectedHexPass;
    ZRSTD::SecureString wstrS3StorageStorKey;
    std::string wstrS3ResName;
    std::string wstrS3ResGroup;
    std::string wstrS3AppID;
    std::int32_t cloudType = kCloudAmazonS3;
    bool bRestore = false;
    bool bOnline = false;
    bool bUseTs = false;
    bool bIsTask = false;
    bool bPasswordEncoded = false;
    bool bHelp = false;
    bool bVerify = false;    // check a backup folder, write nothing
    bool bRollback = false;  // put the last restore's safety copy back
    bool bAllowUnsigned = false;  // restore or verify a backup without a manifest
    bool bVersion = false;   // print the version
    bool bNumBackupsGiven = false;
    bool bCheck = false;     // check what the run needs, run nothing
    bool bList = false;      // list the backups in a folder or cloud storage
    bool bJson = false;      // one JSON document on standard output
    // A password was named (-password, -savecert, -pswdenc, -password_file, -password_stdin).
    bool PasswordNamed() const {
        return bPasswordGiven || bPasswordEncoded || !wstrPasswordFile.empty() || bPasswordStdin;
    }
};

// Takes one option into the record; a later option overwrites an earlier
// one. A missing value raises text 10 of "ZRSTD", an unexpected value or an
// unknown option text 11, each naming the item.
void CHandler(CommandLine& line, const std::string& name, const std::vector<ZRSTD::SecureString>& values);

// Refuses a combination that makes no sense with -verify or -rollback, and a
// command line that names neither a folder nor a complete cloud storage.
// A task run and the help pass the last check.
void CheckCommandLine(const CommandLine& line);

// Copies the checked options into the run request; the password is the
// console's to settle.
void CopyToRunRequest(const CommandLine& line, RunRequest& request);

enum class OptionValues { kOne, kNone, kAny, kInName };

// What the one option table says of an option.
struct OptionInfo {
    const char* name;         // without the leading "-"
    OptionValues values;
    const char* placeholder;  // the value in the usage and the docs
    const char* missingName;  // names the option in text 10
    bool secret;              // a wrong value is never shown, and it is blanked in the process list
    bool inUsage;             // shown by -?; the others are for the server's scheduler
    const char* help;
};
std::vector<OptionInfo> OptionTable();

// True for the options whose value is a secret (passwords, cloud keys).
bool IsSecretOption(const std::string& name);

// Blanks the values of the password and cloud secret options in the
// process's argument memory, so other users' "ps" does not show them.
void HideSecretArguments(int argc, char** argv);

}  // namespace ZRBK

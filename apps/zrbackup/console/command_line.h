// The console's command line: options start with "-" and take the
// arguments after them as values. A "/" begins an absolute path, never an
// option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/options.h"
#include "request/run_request.h"
#include "std/secure.h"

namespace ZRBK {

// What the options asked for: the run's input and how the console obtains
// the password and which action it takes.
struct CommandLine : RunInput {
    // The password as given: plain, or the protected form when
    // bPasswordEncoded. The console settles the run's password from it;
    // the inherited wstrSaveCertPswd stays empty.
    ZRSTD::SecureString wstrGivenPswd;
    bool bPasswordGiven = false;           // -password or -savecert, possibly empty
    std::string wstrPasswordFile;          // the password is in this file
    bool bPasswordStdin = false;           // the password comes on standard input
    bool bPasswordEncoded = false;
    bool bHelp = false;
    bool bVerify = false;    // check a backup folder, write nothing
    bool bRollback = false;  // put the last restore's safety copy back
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

// Reads the options through the option table (CHandler) and checks them
// (CheckCommandLine).
CommandLine ReadCommandLine(const Options& options);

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

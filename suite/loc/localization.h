// Localised texts by module and code. Each module has a base string number;
// a program registers its default (English) texts, and an optional catalog
// file may override any text by its string number (base + code).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZRSTD {

struct LocEntry {
    int code;
    const char* text;
};

struct ModuleBase {
    const char* module;
    int base;
};

// Registers the default texts of `module` (a later registration replaces it).
void InitModuleLocalizationDefaults(std::string_view module, std::span<const LocEntry> table);
void DeinitModuleLocalizationDefaults(std::string_view module);

// Binds modules to their base numbers and loads the catalog file, if it exists.
// The catalog is a JSON object mapping string numbers (as text) to texts.
void LoadModuleLocalizations(const std::string& catalogPath, std::span<const ModuleBase> modules);
void UnloadModuleLocalizations(std::span<const ModuleBase> modules);

// The text of `code` in `module`: the catalog's, else the default, else empty.
std::string FindLocString(std::string_view module, int code);
bool HasLocString(std::string_view module, int code);

// The text with "%1".."%9" replaced by `params` in order.
std::string LocFormatModuleString(std::string_view module, int code,
                                  const std::vector<std::string>& params = {});

// Replaces "%1".."%9" in `pattern` by the parameters; "%%" stands for "%".
std::string DoFormatMessage(std::string_view pattern, const std::vector<std::string>& params);

// Texts of the suite's own module "ZRSTD" that programs show.
enum StdText : int {
    kTextMissingArgument = 10,     // %1: the missing value or switch
    kTextUnexpectedArgument = 11,  // %1: the unexpected value or switch
    kTextElapsedMsec = 20,         // %1: milliseconds
    kTextElapsedSec = 21,          // %1: seconds, %2: milliseconds
    kTextElapsedMin = 22,          // %1: minutes, %2: seconds, %3: milliseconds
    kTextElapsedHours = 23,        // %1: hours, %2: minutes, %3: seconds, %4: milliseconds
    kTextFailed = 30,
    kTextReinstallAfterFailedRestore = 40,
    kTextRestoringCertificate = 41,
    kTextCopyFolder = 42,          // %1: the folder's name
    kTextThirdPartyConnections = 50,
    kTextConnectedTo = 51,         // %1: a database server
    kTextAlwaysOnRestore = 52,
    kTextAlwaysOnGetNames = 53,
    kTextAlwaysOnFoundGroup = 54,      // %1: the availability group
    kTextAlwaysOnFoundSecondary = 55,  // %1: a secondary replica
    kTextAlwaysOnRemove = 56,
    kTextAlwaysOnRestorePrimary = 57,
    kTextAlwaysOnRestoreSecondary = 58,  // %1: a secondary replica
    kTextAlwaysOnJoinPrimary = 59,
    kTextAlwaysOnJoinSecondary = 60,     // %1: a secondary replica
    kTextMirroringRestore = 61,
    kTextMirroringGetPartner = 62,
    kTextMirroringFoundPartner = 63,     // %1: partner address, %2: partner instance, %3: witness address
    kTextMirroringNoPartner = 64,
    kTextMirroringGetCurrent = 65,
    kTextMirroringFoundCurrent = 66,     // %1: this server's address
    kTextMirroringNoCurrent = 67,
    kTextMirroringRemove = 68,
    kTextMirroringFullRecovery = 69,
    kTextMirroringRestorePrimary = 70,
    kTextMirroringRestoreMirror = 71,
    kTextMirroringJoinMirror = 72,
    kTextMirroringJoinCurrent = 73,
    kTextMirroringWitness = 74,
};

// A text of the suite's own module "ZRSTD" by its code (defaults built in).
std::string LocalizeString(int code);

// The suite's table of localisation modules and their base numbers.
std::span<const ZRSTD::ModuleBase> SuiteModuleTable();

}  // namespace ZRSTD

/*
 * Holds default texts by module and texts read from a catalog file, behind one lock, and formats
 * them with positional parameters. A lookup adds the module's bound base to the code and tries the
 * catalog first, then falls back to the module's defaults. Before main, FormatText is handed to
 * the errors through SetTextLookup, so errors raised anywhere take their words from here.
 * LoadModuleLocalizations binds bases and replaces the catalog; UnloadModuleLocalizations unbinds
 * them.
 */
#include "loc/localization.h"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "std/error.h"
#include "std/trace.h"

namespace ZRSTD {
namespace {

// `defaults` and `bases` use std::less<> so a string_view finds a key without building a string.
// `loaded` is keyed by the summed string number, so one catalog serves every bound module.
struct Catalog {
    std::mutex lock;
    std::map<std::string, std::map<int, std::string>, std::less<>> defaults;  // module -> code -> text
    std::map<std::string, int, std::less<>> bases;                            // module -> base number
    std::map<int, std::string> loaded;                                        // string number -> text
};

// The suite's own texts, compiled in so that every error has words even
// without a catalog.
const LocEntry kStdTexts[] = {
    {ZRSTD::kTextMissingArgument, "Required argument '%1' is missing."},
    {ZRSTD::kTextUnexpectedArgument, "Unexpected argument '%1'."},
    {ZRSTD::kTextElapsedMsec, "(%1 msec)"},
    {ZRSTD::kTextElapsedSec, "(%1 sec %2 msec)"},
    {ZRSTD::kTextElapsedMin, "(%1 min %2 sec %3 msec)"},
    {ZRSTD::kTextElapsedHours, "(%1 hours %2 min %3 sec %4 msec)"},
    {ZRSTD::kTextFailed, "FAILED"},
    {ZRSTD::kTextReinstallAfterFailedRestore,
     "Installation of Administration Server has completed with error. Uninstall Administration Server, install "
     "it again and perform restoring from the backup by means of the zrbackup utility."},
    {ZRSTD::kTextRestoringCertificate, "Restoring server certificate"},
    {ZRSTD::kTextCopyFolder, "Copy '%1'..."},
    // The restore of a SQL Server database and of its availability group or
    // mirroring pair; the line ends are part of the texts.
    {ZRSTD::kTextThirdPartyConnections,
     "There are some third-party connections to the Orvanta Fleetdesk database, so restoring may fail or hang"},
    {ZRSTD::kTextConnectedTo, "Successfully connect to '%1'\n"},
    {ZRSTD::kTextAlwaysOnRestore, "\nRestore database in AlwaysOn mode\n"},
    {ZRSTD::kTextAlwaysOnGetNames, "Get AG name and replics name\n"},
    {ZRSTD::kTextAlwaysOnFoundGroup, "Found AG '%1'\n"},
    {ZRSTD::kTextAlwaysOnFoundSecondary, "Found secondary replic '%1'\n"},
    {ZRSTD::kTextAlwaysOnRemove, "Remove AG connection\n"},
    {ZRSTD::kTextAlwaysOnRestorePrimary, "Restore database on primary replica\n"},
    {ZRSTD::kTextAlwaysOnRestoreSecondary, "Restore database on secondary replica '%1'\n"},
    {ZRSTD::kTextAlwaysOnJoinPrimary, "Connect database to AG on primary replica\n"},
    {ZRSTD::kTextAlwaysOnJoinSecondary, "Connect database to AG on secondary replica '%1'\n"},
    {ZRSTD::kTextMirroringRestore, "\nRestore database in Mirroring mode\n"},
    {ZRSTD::kTextMirroringGetPartner, "Get parner and witness TCP\n"},
    {ZRSTD::kTextMirroringFoundPartner, "Found parner %1 (%2) and witness %3\n"},
    {ZRSTD::kTextMirroringNoPartner, "Mirror partner not found"},
    {ZRSTD::kTextMirroringGetCurrent, "Get current TCP\n"},
    {ZRSTD::kTextMirroringFoundCurrent, "Found current TCP: %1\n"},
    {ZRSTD::kTextMirroringNoCurrent, "Current tcp-listener not found"},
    {ZRSTD::kTextMirroringRemove, "Remove mirror connection\n"},
    {ZRSTD::kTextMirroringFullRecovery, "Set full recovery mode\n"},
    {ZRSTD::kTextMirroringRestorePrimary, "Restore database on primary server\n"},
    {ZRSTD::kTextMirroringRestoreMirror, "Restore database on mirror server\n"},
    {ZRSTD::kTextMirroringJoinMirror, "Connect database to mirror on mirror server\n"},
    {ZRSTD::kTextMirroringJoinCurrent, "Connect database to mirror on current server\n"},
    {ZRSTD::kTextMirroringWitness, "Connect witness server\n"},
    {ZRSTD::kErrorObjectExists, "'%1' already exists."},
    {ZRSTD::kErrorSystem, "System error %2 at '%1'"},
    {ZRSTD::kErrorNotFound, "'%1' was not found."},
    {ZRSTD::kErrorGeneral, "%1"},
    {ZRSTD::kErrorInvalidArg, "Invalid argument: %1"},
    {ZRSTD::kErrorDbFailure, "Database error: %1"},
    {ZRSTD::kErrorTimeout, "Timed out: %1"},
    {ZRSTD::kErrorAccessDenied, "Access denied: %1"},
    {ZRSTD::kErrorServiceNotInstalled, "Service '%1' is not installed."},
    {ZRSTD::kErrorRequiredModes, "This operation requires the %1 mode of the server."},
    {ZRSTD::kErrorUnsupportedModes, "This operation is not supported in the %1 mode of the server."},
};

const LocEntry kParTexts[] = {
    {1041, "Value '%1' was not found."},
    {1042, "Value '%1' has another type."},
    {1043, "Serialized data is damaged: %1"},
    {1044, "Parameters exceed a limit: %1"},
};

Catalog& Cat() {
    // Built once on first use, which the language makes thread-safe. It is never destroyed, so
    // texts can still be looked up from other static objects' destructors at exit.
    static Catalog* catalog = [] {
        auto* c = new Catalog;
        for (auto& e : kStdTexts) c->defaults["ZRSTD"][e.code] = e.text;
        for (auto& e : kParTexts) c->defaults["ZRPAR"][e.code] = e.text;
        return c;
    }();
    return *catalog;
}

// Looks a text up; the caller holds the lock.
const std::string* Lookup(Catalog& c, std::string_view module, int code) {
    // Example: with "ZRPAR" bound to base 50100, code 1041 is tried as catalog number 51141 first.
    // Only when the catalog lacks it, or no base is bound, does the default "Value '%1' was not
    // found." serve.
    if (auto b = c.bases.find(module); b != c.bases.end()) {
        if (auto t = c.loaded.find(b->second + code); t != c.loaded.end()) return &t->second;
    }
    if (auto m = c.defaults.find(module); m != c.defaults.end()) {
        if (auto t = m->second.find(code); t != m->second.end()) return &t->second;
    }
    return nullptr;
}

// The lookup the suite's errors take their texts from.
std::optional<std::string> FormatText(std::string_view module, int code, const std::vector<std::string>& params) {
    std::string pattern;
    {
        auto& c = Cat();
        std::lock_guard guard(c.lock);
        const std::string* text = Lookup(c, module, code);
        // No value, rather than an empty string, when neither the catalog nor the defaults have
        // the text.
        if (!text) return std::nullopt;
        // Copied so the formatting below runs after the lock is released.
        pattern = *text;
    }
    return ZRSTD::DoFormatMessage(pattern, params);
}

}  // namespace

// Hands the lookup to the errors before main. The build keeps this library
// whole in every program that links it (CMakeLists.txt: it asks for this
// name), so no program goes without the texts.
extern "C" const bool zr_loc_texts = (SetTextLookup(&FormatText), true);

void InitModuleLocalizationDefaults(std::string_view module, std::span<const LocEntry> table) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    auto& texts = c.defaults[std::string(module)];
    // Cleared first, so the new table replaces the old one whole: registering "ZRSTD" or "ZRPAR"
    // drops the built-in texts not in it.
    texts.clear();
    for (auto& e : table) texts[e.code] = e.text;
}

void DeinitModuleLocalizationDefaults(std::string_view module) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    // Only the defaults go; a module still bound to a base keeps answering from the catalog.
    if (auto it = c.defaults.find(module); it != c.defaults.end()) c.defaults.erase(it);
}

void LoadModuleLocalizations(const std::string& catalogPath, std::span<const ModuleBase> modules) {
    std::map<int, std::string> loaded;
    // Read and parsed before the lock is taken, so lookups continue during a slow read.
    std::ifstream in(catalogPath);
    // A missing or unreadable file leaves `loaded` empty, and that still replaces any catalog
    // loaded before.
    if (in) {
        try {
            auto doc = nlohmann::json::parse(in);
            // Values that are not strings are skipped. A key std::stoi cannot read (no leading
            // digits, or outside int's range) throws, and the handler below drops the whole
            // catalog. A key such as "12x" is read as 12.
            for (auto& [key, value] : doc.items())
                if (value.is_string()) loaded[std::stoi(key)] = value.get<std::string>();
        } catch (const std::exception& e) {
            // A broken catalog must not stop the program: the defaults serve.
            ZRSTD::Trace(1, "ZRSTD", "Localization catalog '{}' ignored: {}", catalogPath, e.what());
            // Entries read before the failure are dropped too, so no half-read catalog is kept.
            loaded.clear();
        }
    }
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    // Modules absent from `modules` keep any base they had; listed ones are bound or rebound.
    for (auto& m : modules) c.bases[m.module] = m.base;
    c.loaded = std::move(loaded);
}

void UnloadModuleLocalizations(std::span<const ModuleBase> modules) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    for (auto& m : modules)
        if (auto it = c.bases.find(std::string_view(m.module)); it != c.bases.end()) c.bases.erase(it);
    // The catalog is shared by all bound modules, so it goes only when the last one is unbound.
    if (c.bases.empty()) c.loaded.clear();
}

std::string FindLocString(std::string_view module, int code) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    const std::string* text = Lookup(c, module, code);
    // Empty both for a missing text and for an empty one; HasLocString tells them apart.
    return text ? *text : std::string();
}

bool HasLocString(std::string_view module, int code) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    return Lookup(c, module, code) != nullptr;
}

std::string LocFormatModuleString(std::string_view module, int code, const std::vector<std::string>& params) {
    return ZRSTD::DoFormatMessage(FindLocString(module, code), params);
}

std::string DoFormatMessage(std::string_view pattern, const std::vector<std::string>& params) {
    std::string out;
    out.reserve(pattern.size() + 32);
    // Example: "(%1 sec %2 msec)" with {"3", "250"} gives "(3 sec 250 msec)", and "100%%" gives
    // "100%".
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A '%' that ends the pattern, or is followed by anything but '%' or 1 to 9 (as in "%0"),
        // is copied as it stands.
        if (c == '%' && i + 1 < pattern.size()) {
            char n = pattern[i + 1];
            if (n == '%') {
                out += '%';
                ++i;
                continue;
            }
            // One digit only: "%12" is the first parameter followed by "2". A number beyond the
            // parameters given, as "%3" with two, vanishes from the output.
            if (n >= '1' && n <= '9') {
                size_t index = static_cast<size_t>(n - '1');
                if (index < params.size()) out += params[index];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string LocalizeString(int code) { return ZRSTD::FindLocString("ZRSTD", code); }

std::span<const ZRSTD::ModuleBase> SuiteModuleTable() {
    // 31 modules, bases 50000..53000 in steps of 100; the program's own
    // module "ZRBCKP" is the eleventh.
    static const ZRSTD::ModuleBase kTable[] = {
        {"ZRSTD", 50000},   {"ZRPAR", 50100},   {"ZRPRSS", 50200},  {"ZRCMKCA", 50300}, {"ZRDB", 50400},
        {"ZRSRV", 50500},   {"ZRNAG", 50600},   {"ZRTRAP", 50700},  {"ZRCMPWD", 50800}, {"ZRWAT", 50900},
        {"ZRBCKP", 51000},  {"ZRCLOUD", 51100}, {"ZRSVC", 51200},   {"ZRB2B", 51300},   {"ZRSNAP", 51400},
        {"ZRSHARE", 51500}, {"ZRDBADO", 51600}, {"ZRBKP_FFS", 51700}, {"ZREV", 51800},  {"ZRPRCI", 51900},
        {"ZRSSS", 52000},   {"ZRTP", 52100},    {"ZRUT", 52200},    {"ZRSQLDMP", 52300}, {"ZRCMDBRS", 52400},
        {"ZRBACPAC", 52500}, {"ZRPOL", 52600},  {"ZRCLU", 52700},   {"ZRINST", 52800},  {"ZRWIZ", 52900},
        {"ZRLOC", 53000},
    };
    // Fails the build when a module is added or removed without the count being revised.
    static_assert(std::size(kTable) == 31);
    return kTable;
}

}  // namespace ZRSTD

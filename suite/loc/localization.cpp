#include "loc/localization.h"

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "std/error.h"
#include "std/trace.h"

namespace ZRERR {
namespace {

struct Catalog {
    std::mutex lock;
    std::map<std::string, std::map<int, std::string>, std::less<>> defaults;  // module -> code -> text
    std::map<std::string, int, std::less<>> bases;                            // module -> base number
    std::map<int, std::string> loaded;                                        // string number -> text
};

// The suite's own texts, compiled in so that every error has words even
// without a catalog.
const LocEntry kStdTexts[] = {
    {10, "Required argument '%1' is missing."},
    {11, "Unexpected argument '%1'."},
    {20, "(%1 msec)"},
    {21, "(%1 sec %2 msec)"},
    {22, "(%1 min %2 sec %3 msec)"},
    {23, "(%1 hours %2 min %3 sec %4 msec)"},
    {30, "FAILED"},
    {40, "Installation of Administration Server has completed with error. Uninstall Administration Server, install "
         "it again and perform restoring from the backup by means of the zrbackup utility."},
    {41, "Restoring server certificate"},
    {42, "Copy '%1'..."},
    // The restore of a SQL Server database and of its availability group or
    // mirroring pair; the line ends are part of the texts.
    {50, "There are some third-party connections to the Orvanta Fleetdesk database, so restoring may fail or hang"},
    {51, "Successfully connect to '%1'\n"},
    {52, "\nRestore database in AlwaysOn mode\n"},
    {53, "Get AG name and replics name\n"},
    {54, "Found AG '%1'\n"},
    {55, "Found secondary replic '%1'\n"},
    {56, "Remove AG connection\n"},
    {57, "Restore database on primary replica\n"},
    {58, "Restore database on secondary replica '%1'\n"},
    {59, "Connect database to AG on primary replica\n"},
    {60, "Connect database to AG on secondary replica '%1'\n"},
    {61, "\nRestore database in Mirroring mode\n"},
    {62, "Get parner and witness TCP\n"},
    {63, "Found parner %1 (%2) and witness %3\n"},
    {64, "Mirror partner not found"},
    {65, "Get current TCP\n"},
    {66, "Found current TCP: %1\n"},
    {67, "Current tcp-listener not found"},
    {68, "Remove mirror connection\n"},
    {69, "Set full recovery mode\n"},
    {70, "Restore database on primary server\n"},
    {71, "Restore database on mirror server\n"},
    {72, "Connect database to mirror on mirror server\n"},
    {73, "Connect database to mirror on current server\n"},
    {74, "Connect witness server\n"},
    {1124, "'%1' already exists."},
    {1181, "System error %2 at '%1'"},
    {1182, "'%1' was not found."},
    {1184, "%1"},
    {1186, "Invalid argument: %1"},
    {1192, "Database error: %1"},
    {1196, "Timed out: %1"},
    {1197, "Access denied: %1"},
    {1205, "Service '%1' is not installed."},
    {1210, "This operation requires the %1 mode of the server."},
    {1211, "This operation is not supported in the %1 mode of the server."},
};

const LocEntry kParTexts[] = {
    {1041, "Value '%1' was not found."},
    {1042, "Value '%1' has another type."},
    {1043, "Serialized data is damaged: %1"},
    {1044, "Parameters exceed a limit: %1"},
};

Catalog& Cat() {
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
    if (auto b = c.bases.find(module); b != c.bases.end()) {
        if (auto t = c.loaded.find(b->second + code); t != c.loaded.end()) return &t->second;
    }
    if (auto m = c.defaults.find(module); m != c.defaults.end()) {
        if (auto t = m->second.find(code); t != m->second.end()) return &t->second;
    }
    return nullptr;
}

}  // namespace

void InitModuleLocalizationDefaults(std::string_view module, std::span<const LocEntry> table) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    auto& texts = c.defaults[std::string(module)];
    texts.clear();
    for (auto& e : table) texts[e.code] = e.text;
}

void DeinitModuleLocalizationDefaults(std::string_view module) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    if (auto it = c.defaults.find(module); it != c.defaults.end()) c.defaults.erase(it);
}

void LoadModuleLocalizations(const std::string& catalogPath, std::span<const ModuleBase> modules) {
    std::map<int, std::string> loaded;
    std::ifstream in(catalogPath);
    if (in) {
        try {
            auto doc = nlohmann::json::parse(in);
            for (auto& [key, value] : doc.items())
                if (value.is_string()) loaded[std::stoi(key)] = value.get<std::string>();
        } catch (const std::exception& e) {
            // A broken catalog must not stop the program: the defaults serve.
            ZRSTD::Trace(1, "ZRSTD", "Localization catalog '{}' ignored: {}", catalogPath, e.what());
            loaded.clear();
        }
    }
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    for (auto& m : modules) c.bases[m.module] = m.base;
    c.loaded = std::move(loaded);
}

void UnloadModuleLocalizations(std::span<const ModuleBase> modules) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    for (auto& m : modules)
        if (auto it = c.bases.find(std::string_view(m.module)); it != c.bases.end()) c.bases.erase(it);
    if (c.bases.empty()) c.loaded.clear();
}

std::string FindLocString(std::string_view module, int code) {
    auto& c = Cat();
    std::lock_guard guard(c.lock);
    const std::string* text = Lookup(c, module, code);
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

}  // namespace ZRERR

namespace ZRSTD {

std::string DoFormatMessage(std::string_view pattern, const std::vector<std::string>& params) {
    std::string out;
    out.reserve(pattern.size() + 32);
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '%' && i + 1 < pattern.size()) {
            char n = pattern[i + 1];
            if (n == '%') {
                out += '%';
                ++i;
                continue;
            }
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

std::string LocalizeString(int code) { return ZRERR::FindLocString("ZRSTD", code); }

std::span<const ZRERR::ModuleBase> SuiteModuleTable() {
    // 31 modules, bases 50000..53000 in steps of 100; the program's own
    // module "ZRBCKP" is the eleventh.
    static const ZRERR::ModuleBase kTable[] = {
        {"ZRSTD", 50000},   {"ZRPAR", 50100},   {"ZRPRSS", 50200},  {"ZRCMKCA", 50300}, {"ZRDB", 50400},
        {"ZRSRV", 50500},   {"ZRNAG", 50600},   {"ZRTRAP", 50700},  {"ZRCMPWD", 50800}, {"ZRWAT", 50900},
        {"ZRBCKP", 51000},  {"ZRCLOUD", 51100}, {"ZRSVC", 51200},   {"ZRB2B", 51300},   {"ZRSNAP", 51400},
        {"ZRSHARE", 51500}, {"ZRDBADO", 51600}, {"ZRBKP_FFS", 51700}, {"ZREV", 51800},  {"ZRPRCI", 51900},
        {"ZRSSS", 52000},   {"ZRTP", 52100},    {"ZRUT", 52200},    {"ZRSQLDMP", 52300}, {"ZRCMDBRS", 52400},
        {"ZRBACPAC", 52500}, {"ZRPOL", 52600},  {"ZRCLU", 52700},   {"ZRINST", 52800},  {"ZRWIZ", 52900},
        {"ZRLOC", 53000},
    };
    static_assert(std::size(kTable) == 31);
    return kTable;
}

}  // namespace ZRSTD

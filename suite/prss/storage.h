// The settings storage: a SQLite file of sections addressed by product,
// version and section name, each section a parameter tree. Every operation
// is one transaction, so a service writing and a backup reading the same
// file at the same time each see whole sections.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "par/params.h"

struct sqlite3;

namespace ZRPRSS {

// The products whose settings the suite keeps, and the one version every
// product's settings are kept under.
inline constexpr const char* kServerProduct = "1093";  // the Administration Server
inline constexpr const char* kAgentProduct = "1103";   // the Network Agent
inline constexpr const char* kSettingsVersion = "1.0.0.0";

// Error codes of module "ZRPRSS". Each carries a fixed English message too.
enum PrssError : int {
    kErrorDatabase = 1081,     // a SQLite call failed: %1 its result code, %2 its text, %3 the storage
    kErrorNotAStorage = 1082,  // a database that is not a settings storage: %1 the path
};

// Where the suite keeps its storages (under the installation root).
enum LocationType : int {
    kServerStorage = 0,   // the Administration Server's settings storage
    kProductInfo = 1,     // product information ("ProdVersion", "Folder")
    kRuntimeInfo = 2,     // runtime information of the components
};

// The registry stand-in: product keys, "ServerFlags" and other keys.
std::string GetRegistryLocation();

// The path of a storage of `type`. Open type 3 creates the folder that
// holds it; open type 0 only names it.
std::string GetSettingsStorageLocation(int type, int openType);
// The private storage of a product and version.
std::string GetPrivateSettingsLocation(std::string_view product, std::string_view version);
// Storage type names such as "SSP_TASKS" made specific to a product and
// version, and their place in the file system (a folder of storages).
std::string MakeTypeP(std::string_view typeName, std::string_view product, std::string_view version);
std::string TypeToFileSystemPath(std::string_view type);

// Creation flags: 1 opens an existing storage (missing: ZRSTD 1182);
// 3 creates the file when missing. Access flags: 1 read, 3 read and write.
enum : int { kOpenExisting = 1, kCreateIfMissing = 3 };
enum : int { kAccessRead = 1, kAccessReadWrite = 3 };

class SettingsStorage {
public:
    ~SettingsStorage();
    SettingsStorage(const SettingsStorage&) = delete;
    SettingsStorage& operator=(const SettingsStorage&) = delete;

    const std::string& Path() const noexcept { return m_path; }

    // Reads a section; a missing section raises ZRSTD 1182.
    ZRPAR::ParamsPtr Read(std::string_view product, std::string_view version, std::string_view section) const;
    bool Exists(std::string_view product, std::string_view version, std::string_view section) const;
    // Puts the tree's values into the section (same names replaced, other
    // values kept); creates the section when missing.
    void Update(std::string_view product, std::string_view version, std::string_view section,
                const ZRPAR::Params& values);
    // Makes the section hold exactly the tree.
    void Replace(std::string_view product, std::string_view version, std::string_view section,
                 const ZRPAR::Params& values);
    // Deletes the values named in the tree (their values are ignored).
    void DeleteValues(std::string_view product, std::string_view version, std::string_view section,
                      const ZRPAR::Params& names);
    // Creates an empty section; an empty section name creates only the
    // product and version, an empty version only the product. Creating
    // what exists raises ZRSTD 1124.
    void Create(std::string_view product, std::string_view version, std::string_view section);
    // The same, where one that exists already is fine (traced at level 5).
    void CreateIfMissing(std::string_view product, std::string_view version, std::string_view section);
    // Deletes a section; a missing one raises ZRSTD 1182.
    void Delete(std::string_view product, std::string_view version, std::string_view section);
    // The section names of a product and version, in name order.
    std::vector<std::string> Sections(std::string_view product, std::string_view version) const;

private:
    friend std::shared_ptr<SettingsStorage> CreateSettingsStorage(const std::string&, int, int);
    SettingsStorage(std::string path, sqlite3* db, bool writable);
    std::string m_path;
    sqlite3* m_db;
    bool m_writable;
};
using SettingsStoragePtr = std::shared_ptr<SettingsStorage>;

SettingsStoragePtr CreateSettingsStorage(const std::string& path, int creationFlags, int accessFlags);

// Product information of a product and version ("ProdVersion", "Folder"):
// the section kProductInfoSection of that product and version in the
// product-information storage.
inline constexpr const char* kProductInfoSection = "ProductInfo";
ZRPAR::ParamsPtr GetProductInfo(std::string_view product, std::string_view version);

// Process-wide switch: read access that does not wait for writers. The
// service guards switch it on while they hold the services.
bool Get_DirectReadAccess() noexcept;
void Set_DirectReadAccess(bool on) noexcept;

// Integrity of a product's storage files: ProcessSuspiciousStorages tries to
// repair the damaged ones; AcquireSuspiciousStorages lists those still damaged.
void ProcessSuspiciousStorages(std::string_view product, std::string_view version);
std::vector<std::string> AcquireSuspiciousStorages(std::string_view product, std::string_view version);

// A typed view of one settings section used as a set of flags (the server's
// "ServerFlags"), kept in the registry stand-in.
class ConfigFlags {
public:
    ConfigFlags(std::string product, std::string version, std::string section);
    std::uint32_t GetUInt(std::string_view name, std::uint32_t def) const;
    bool GetBool(std::string_view name, bool def) const;
    std::string GetString(std::string_view name, const std::string& def) const;
    void SetUInt(std::string_view name, std::uint32_t value);
    void SetBool(std::string_view name, bool value);

private:
    std::string m_product, m_version, m_section;
};

ConfigFlags CreateConfigFlags(std::string product, std::string version, std::string section);

// Set while a restore rewrites the server: the server refuses to run over a
// restore that did not finish.
inline constexpr const char* kRestoreUnfinishedFlag = "SrvUpSt";

// The Administration Server's flags ("ServerFlags" of kServerProduct/kSettingsVersion).
std::uint32_t LoadServerFlag(std::string_view name, std::uint32_t def);
bool LoadServerFlag(std::string_view name, bool def);
// A flag that holds a text (a path, an account).
std::string LoadServerFlagText(std::string_view name, const std::string& def);
void SaveServerFlag(std::string_view name, std::uint32_t value);
void SaveServerFlag(std::string_view name, bool value);
}  // namespace ZRPRSS

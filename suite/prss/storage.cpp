// Settings storages on SQLite.
//
// A storage file holds one table of sections keyed by (product, version,
// section), each section's tree serialised into a BLOB. The rows
// (product, "", "") and (product, version, "") mark a created product and
// version; creating a section puts them in too.
//
// Locking between processes is SQLite's own. Files run in WAL mode: a
// writer appends to the write-ahead log while readers keep reading the last
// committed state, so a service that writes and a backup that reads never
// block each other. Each operation is one transaction; a writing one takes
// the write lock at its start (BEGIN IMMEDIATE), so concurrent writers queue
// through the busy timeout instead of failing half-way, and synchronous=FULL
// makes a committed section survive a crash of the machine.
#include "prss/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "par/serialize.h"
#include "prss/sqlite_db.h"
#include "std/io_seam.h"
#include "std/error.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRPRSS {
namespace {

// Marks our files ("ZRSS"), so that some other SQLite database is never
// taken for a storage.
constexpr int kApplicationId = 0x5A525353;

// The key lives in its own index beside the data, so a damaged index can be
// rebuilt from the table (see integrity.cpp).
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS sections("
    " id INTEGER PRIMARY KEY,"
    " product TEXT NOT NULL, version TEXT NOT NULL, section TEXT NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(product, version, section))";

std::atomic<bool> g_directReadAccess{false};

std::string SectionName(std::string_view product, std::string_view version, std::string_view section) {
    return fmt::format("{}/{}/{}", product, version, section);
}

[[noreturn]] void ThrowInvalidAddress(std::string_view product, std::string_view version, std::string_view section) {
    ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg,
                      {fmt::format("settings section '{}'", SectionName(product, version, section))});
}

// A section's full address: none of the names may be empty.
void CheckSectionAddress(std::string_view product, std::string_view version, std::string_view section) {
    if (product.empty() || version.empty() || section.empty()) ThrowInvalidAddress(product, version, section);
}

// A product, a product and version, or a section: empty names only at the end.
void CheckObjectAddress(std::string_view product, std::string_view version, std::string_view section) {
    if (product.empty() || (version.empty() && !section.empty())) ThrowInvalidAddress(product, version, section);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) ZRSTD::ThrowSystemError(errno, path);
    return false;
}

// Storages may hold secrets: the file is made here with mode 0600 before
// SQLite sees it (SQLite would use the umask's mode; its -wal and -shm files
// take the mode of the database file).
void CreateEmptyFile(const std::string& path) {
    ZRSTD::CreateDirectories(std::filesystem::path(path).parent_path().string());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST) ZRSTD::ThrowSystemError(errno, path);  // another process was first
        return;
    }
    ::close(fd);
}

bool HasSchema(Connection& db) {
    return db.QueryText("PRAGMA application_id") == std::to_string(kApplicationId) &&
           !db.QueryText("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'sections'").empty();
}

bool IsEmptyDatabase(Connection& db) {
    return db.QueryText("PRAGMA application_id") == "0" &&
           db.QueryText("SELECT count(*) FROM sqlite_master") == "0";
}

// Gives an empty database its journal mode and schema. Two processes
// creating the same storage at once both end with the one schema.
void InitialiseStorage(Connection& db) {
    db.Exec("PRAGMA journal_mode = WAL");
    Transaction tx(db.Get(), db.Path(), true);
    db.Exec(kCreateSchema);
    db.Exec(fmt::format("PRAGMA application_id = {}", kApplicationId).c_str());
    tx.Commit();
}

// The section's tree, or null when the section does not exist.
ZRPAR::ParamsPtr LoadSection(sqlite3* db, const std::string& path, std::string_view product,
                             std::string_view version, std::string_view section) {
    Statement st(db, path, "SELECT data FROM sections WHERE product = ?1 AND version = ?2 AND section = ?3");
    st.Bind(1, product).Bind(2, version).Bind(3, section);
    return st.Step() ? ZRPAR::DeserializeFromMemory(st.ColumnBlob(0)) : nullptr;
}

// Marks a product and a version as created (an empty version marks the
// product only).
void StoreMarkers(sqlite3* db, const std::string& path, std::string_view product, std::string_view version) {
    Statement st(db, path,
                 "INSERT OR IGNORE INTO sections(product, version, section, data)"
                 " VALUES(?1, '', '', x''), (?1, ?2, '', x'')");
    st.Bind(1, product).Bind(2, version).Step();
}

// Writes a section and the markers of its product and version.
void StoreSection(sqlite3* db, const std::string& path, std::string_view product, std::string_view version,
                  std::string_view section, const ZRPAR::Params& tree) {
    StoreMarkers(db, path, product, version);
    Statement st(db, path,
                 "INSERT INTO sections(product, version, section, data) VALUES(?1, ?2, ?3, ?4)"
                 " ON CONFLICT(product, version, section) DO UPDATE SET data = excluded.data");
    st.Bind(1, product).Bind(2, version).Bind(3, section).Bind(4, ZRPAR::SerializeToMemory(tree)).Step();
}

bool RowExists(sqlite3* db, const std::string& path, std::string_view product, std::string_view version,
               std::string_view section) {
    Statement st(db, path, "SELECT 1 FROM sections WHERE product = ?1 AND version = ?2 AND section = ?3");
    st.Bind(1, product).Bind(2, version).Bind(3, section);
    return st.Step();
}

// Every change of a storage passes here first (and through the fault seam).
void RequireWritable(bool writable, const std::string& path) {
    if (!writable) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorAccessDenied, {fmt::format("'{}' is open for reading only", path)});
    }
    ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, path);
}

[[noreturn]] void ThrowSectionNotFound(std::string_view product, std::string_view version,
                                       std::string_view section) {
    ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {SectionName(product, version, section)});
}

}  // namespace

SettingsStorage::SettingsStorage(std::string path, sqlite3* db, bool writable)
    : m_path(std::move(path)), m_db(db), m_writable(writable) {}

SettingsStorage::~SettingsStorage() { sqlite3_close_v2(m_db); }

ZRPAR::ParamsPtr SettingsStorage::Read(std::string_view product, std::string_view version,
                                       std::string_view section) const {
    CheckSectionAddress(product, version, section);
    auto tree = LoadSection(m_db, m_path, product, version, section);
    if (!tree) ThrowSectionNotFound(product, version, section);
    return tree;
}

bool SettingsStorage::Exists(std::string_view product, std::string_view version, std::string_view section) const {
    CheckObjectAddress(product, version, section);
    return RowExists(m_db, m_path, product, version, section);
}

void SettingsStorage::Update(std::string_view product, std::string_view version, std::string_view section,
                             const ZRPAR::Params& values) {
    CheckSectionAddress(product, version, section);
    RequireWritable(m_writable, m_path);
    Transaction tx(m_db, m_path, true);
    auto tree = LoadSection(m_db, m_path, product, version, section);
    if (!tree) tree = ZRPAR::Params::Create();
    for (const auto& [name, value] : values.Values()) tree->Replace(name, value);
    StoreSection(m_db, m_path, product, version, section, *tree);
    tx.Commit();
}

void SettingsStorage::Replace(std::string_view product, std::string_view version, std::string_view section,
                              const ZRPAR::Params& values) {
    CheckSectionAddress(product, version, section);
    RequireWritable(m_writable, m_path);
    Transaction tx(m_db, m_path, true);
    StoreSection(m_db, m_path, product, version, section, values);
    tx.Commit();
}

void SettingsStorage::DeleteValues(std::string_view product, std::string_view version, std::string_view section,
                                   const ZRPAR::Params& names) {
    CheckSectionAddress(product, version, section);
    RequireWritable(m_writable, m_path);
    Transaction tx(m_db, m_path, true);
    auto tree = LoadSection(m_db, m_path, product, version, section);
    if (!tree) ThrowSectionNotFound(product, version, section);
    for (const auto& [name, value] : names.Values()) tree->Delete(name);
    StoreSection(m_db, m_path, product, version, section, *tree);
    tx.Commit();
}

void SettingsStorage::CreateIfMissing(std::string_view product, std::string_view version, std::string_view section) {
    try {
        Create(product, version, section);
    } catch (const ZRSTD::Error& e) {
        if (e.Code() != ZRSTD::kErrorObjectExists) throw;
        ZRSTD::SayFailure2(5, e, "ZRPRSS", "CreateIfMissing");
    }
}

void SettingsStorage::Create(std::string_view product, std::string_view version, std::string_view section) {
    CheckObjectAddress(product, version, section);
    RequireWritable(m_writable, m_path);
    Transaction tx(m_db, m_path, true);
    if (RowExists(m_db, m_path, product, version, section)) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorObjectExists, {SectionName(product, version, section)});
    }
    if (section.empty()) StoreMarkers(m_db, m_path, product, version);
    else StoreSection(m_db, m_path, product, version, section, ZRPAR::Params());
    tx.Commit();
}

void SettingsStorage::Delete(std::string_view product, std::string_view version, std::string_view section) {
    CheckSectionAddress(product, version, section);
    RequireWritable(m_writable, m_path);
    Transaction tx(m_db, m_path, true);
    Statement st(m_db, m_path, "DELETE FROM sections WHERE product = ?1 AND version = ?2 AND section = ?3");
    st.Bind(1, product).Bind(2, version).Bind(3, section).Step();
    if (sqlite3_changes(m_db) == 0) ThrowSectionNotFound(product, version, section);
    tx.Commit();
}

std::vector<std::string> SettingsStorage::Sections(std::string_view product, std::string_view version) const {
    CheckObjectAddress(product, version, {});
    Statement st(m_db, m_path,
                 "SELECT section FROM sections WHERE product = ?1 AND version = ?2 AND section <> ''"
                 " ORDER BY section");
    st.Bind(1, product).Bind(2, version);
    std::vector<std::string> names;
    while (st.Step()) names.push_back(st.ColumnText(0));
    return names;
}

SettingsStoragePtr CreateSettingsStorage(const std::string& path, int creationFlags, int accessFlags) {
    if ((creationFlags != kOpenExisting && creationFlags != kCreateIfMissing) ||
        (accessFlags != kAccessRead && accessFlags != kAccessReadWrite)) {
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg,
                          {fmt::format("storage flags {}, {} for '{}'", creationFlags, accessFlags, path)});
    }
    const bool create = creationFlags == kCreateIfMissing;
    const bool writable = accessFlags == kAccessReadWrite;
    if (!FileExists(path)) {
        if (!create) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {path});
        CreateEmptyFile(path);
    }
    // Never SQLITE_OPEN_CREATE: the file exists by now, and a storage that
    // vanished in between must not come back empty.
    Connection db(path, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    if (!HasSchema(db)) {
        if (!create || !IsEmptyDatabase(db)) {
            throw ZRSTD::Error("ZRPRSS", kErrorNotAStorage, {path})
                .WithMessage(fmt::format("'{}' is not a settings storage", path));
        }
        if (writable) {
            InitialiseStorage(db);
        } else {
            Connection initialiser(path, SQLITE_OPEN_READWRITE);
            InitialiseStorage(initialiser);
        }
    }
    db.Exec("PRAGMA synchronous = FULL");
    ZRSTD::Trace(4, "ZRPRSS", "Opened settings storage '{}' (creation {}, access {})", path, creationFlags,
                 accessFlags);
    return SettingsStoragePtr(new SettingsStorage(path, db.Release(), writable));
}

ZRPAR::ParamsPtr GetProductInfo(std::string_view product, std::string_view version) {
    auto storage = CreateSettingsStorage(GetSettingsStorageLocation(kProductInfo, 0), kOpenExisting, kAccessRead);
    return storage->Read(product, version, "ProductInfo");
}

// Reads here never wait for writers: every read is one statement on the
// last committed state in the write-ahead log, and opening an existing
// storage never takes the write lock. So reading while the service guards
// hold the services (even one stopped inside a write) is always direct; the
// switch records the mode so that the guards can save and restore it.
bool Get_DirectReadAccess() noexcept { return g_directReadAccess.load(); }
void Set_DirectReadAccess(bool on) noexcept { g_directReadAccess.store(on); }

}  // namespace ZRPRSS

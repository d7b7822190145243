#include "pwd/secret_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "prss/sqlite_db.h"
#include "std/io_seam.h"
#include "std/error.h"
#include "std/paths.h"

namespace {

// The two tables of the file; their names are fixed here, never taken from input.
enum class Table { kProtectedData, kPrivateStrings };

constexpr int kBusyTimeoutMs = 10000;

const char* TableName(Table table) { return table == Table::kProtectedData ? "protected_data" : "private_strings"; }

std::string SecretsPath() { return ZRSTD::JoinPath(ZRSTD::GetSettingsDir(), "secrets.sqlite"); }

// Creates the file owner-only before SQLite sees it; SQLite gives its
// journal the same mode.
void EnsurePrivateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) ZRSTD::ThrowSystemError(errno, path);
}

std::unique_ptr<ZRPRSS::Connection> Open(bool write) {
    std::string path = SecretsPath();
    if (write) EnsurePrivateFile(path);
    auto db = std::make_unique<ZRPRSS::Connection>(path, write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(db->Get(), kBusyTimeoutMs);
    if (write)
        db->Exec(
            "CREATE TABLE IF NOT EXISTS protected_data (name TEXT PRIMARY KEY, sealed BLOB NOT NULL);"
            "CREATE TABLE IF NOT EXISTS private_strings (name TEXT PRIMARY KEY, sealed BLOB NOT NULL);");
    return db;
}

// The sealed value of `name`; nothing when the file, the table or the row is missing.
std::optional<ZRCMPWD::Bytes> ReadSealed(Table table, const std::string& name) {
    if (::access(SecretsPath().c_str(), F_OK) != 0) return std::nullopt;
    auto db = Open(false);
    // A file that was never written to has no tables yet.
    if (sqlite3_table_column_metadata(db->Get(), nullptr, TableName(table), nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::string sql = std::string("SELECT sealed FROM ") + TableName(table) + " WHERE name = ?1";
    ZRPRSS::Statement st(db->Get(), db->Path(), sql.c_str());
    st.Bind(1, name);
    if (!st.Step()) return std::nullopt;
    auto blob = st.ColumnBlob(0);
    return ZRCMPWD::Bytes(blob.begin(), blob.end());
}

void WriteSealed(Table table, const std::string& name, std::span<const std::uint8_t> sealed) {
    auto db = Open(true);
    ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, db->Path());
    std::string sql = std::string("INSERT OR REPLACE INTO ") + TableName(table) + " (name, sealed) VALUES (?1, ?2)";
    ZRPRSS::Statement st(db->Get(), db->Path(), sql.c_str());
    st.Bind(1, name).Bind(2, sealed);
    st.Step();
}

ZRCMPWD::Bytes Get(Table table, const std::string& name) {
    auto sealed = ReadSealed(table, name);
    if (!sealed) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {name});
    return ZRCMPWD::UnprotectData(*sealed);
}

}  // namespace

namespace ZRCMPWD {

Bytes GetData(const std::string& slot) { return Get(Table::kProtectedData, slot); }

void PutData(const std::string& slot, std::span<const std::uint8_t> data) {
    WriteSealed(Table::kProtectedData, slot, ProtectDataLocally(data));
}

std::string RetrievePrivateString(const std::string& name) {
    ZRCMPWD::Bytes plain = Get(Table::kPrivateStrings, name);
    std::string value(plain.begin(), plain.end());
    ZRCMPWD::Free(plain);
    return value;
}

void StorePrivateString(const std::string& name, const std::string& value) {
    WriteSealed(Table::kPrivateStrings, name, ZRCMPWD::ProtectLocally(value));
}

}  // namespace ZRCMPWD

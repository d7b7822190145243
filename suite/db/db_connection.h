// The suite's database layer: a connection storage built from the server's
// connection settings hands out connections to the server's database.
//
// Each database engine is a driver: a function that opens a DbConnection
// from the connection settings. The program's logic sees only the abstract
// classes below, so another engine (SQL Server over ODBC) or a scripted
// stand-in for tests is one more RegisterDbDriver call, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "par/params.h"

namespace ZRDB {

// The rows of a query, all fetched when the query ran.
class DbRecordset {
public:
    virtual ~DbRecordset() = default;
    virtual bool IsEOF() const = 0;
    virtual void MoveNext() = 0;
    virtual std::int64_t GetRowCount() const = 0;
    virtual std::size_t GetFieldCount() const = 0;
    // A column of the current row as the server sent it (text in UTF-8,
    // binary columns as their bytes); NULL gives no value. A column past
    // the last or a read past the end raises ZRSTD 1192.
    virtual std::optional<std::string> GetField(std::size_t column) const = 0;
};
using DbRecordsetPtr = std::unique_ptr<DbRecordset>;

// Literals and identifiers written the way the engine reads them back
// exactly, whatever they hold.
class DbLiterals {
public:
    virtual ~DbLiterals() = default;
    // A complete string literal. `unicode` asks for a literal that keeps
    // every character even where the engine would otherwise use a narrow
    // code page (SQL Server's N'...'); engines that talk UTF-8 ignore it.
    virtual std::string MakeStringLiteral(std::string_view text, bool unicode) = 0;
    // A quoted identifier (a database, table or column name).
    virtual std::string MakeIdentifier(std::string_view name) = 0;
};

// A trait of the server reported by GetServerFlags: a cloud database
// (no accounts of the operating system can log in to it).
inline constexpr std::uint32_t kServerCloud = 0x2;

class DbServerVersion {
public:
    virtual ~DbServerVersion() = default;
    // The server's version packed as four 16-bit parts, first part highest.
    virtual std::uint64_t GetVersion() = 0;
    // Traits of the server as bits (kServerCloud); engines without any give 0.
    virtual std::uint32_t GetServerFlags() { return 0; }
};

// One session with the database server. A connection is used by one
// caller at a time: take it with AutoUnlock around each step.
class DbConnection : public DbLiterals, public DbServerVersion {
public:
    // A statement without rows; any rows it returns are discarded.
    virtual void ExecuteStatement(std::string_view sql) = 0;
    virtual DbRecordsetPtr ExecuteQuery(std::string_view sql) = 0;
    // True once the session is lost; the storage then opens a new one.
    virtual bool IsBroken() const = 0;
    virtual void Close() noexcept = 0;

    void Lock() { m_lock.lock(); }
    void Unlock() noexcept { m_lock.unlock(); }

private:
    std::recursive_mutex m_lock;  // a step may hand its locked connection to a helper that locks again
};
using DbConnectionPtr = std::shared_ptr<DbConnection>;

// Holds a connection locked for one step.
class AutoUnlock {
public:
    explicit AutoUnlock(DbConnection& connection) : m_connection(connection) { m_connection.Lock(); }
    ~AutoUnlock() { m_connection.Unlock(); }
    AutoUnlock(const AutoUnlock&) = delete;
    AutoUnlock& operator=(const AutoUnlock&) = delete;

private:
    DbConnection& m_connection;
};

// Opens a connection of one engine from the connection settings.
using DbDriver = std::function<DbConnectionPtr(const ZRPAR::Params& connectionParams)>;

// Sets the driver of an engine ("MYSQL", "MSSQLSRV"), replacing the one it
// had; both are built in.
void RegisterDbDriver(const std::string& engine, DbDriver driver);

// The engine of a set of connection settings: "MSSQLSRV" for a connection
// string or no "ZRDBCON_DBTYPE", else that value.
std::string EngineOf(const ZRPAR::Params& connectionParams);

// A storage with one connection, opened on first use and opened again
// when it broke. Its literal maker and version reader are that connection's.
class DbConnStorage {
public:
    DbConnStorage(ZRPAR::ParamsPtr connectionParams, DbDriver driver);
    ~DbConnStorage();
    DbConnStorage(const DbConnStorage&) = delete;
    DbConnStorage& operator=(const DbConnStorage&) = delete;

    DbConnectionPtr GetConnection();
    std::shared_ptr<DbLiterals> GetLiterals() { return GetConnection(); }
    std::shared_ptr<DbServerVersion> GetServerVersion() { return GetConnection(); }
    void Close() noexcept;

private:
    ZRPAR::ParamsPtr m_params;
    DbDriver m_driver;
    std::mutex m_lock;
    DbConnectionPtr m_connection;
};
using DbConnStoragePtr = std::shared_ptr<DbConnStorage>;

}  // namespace ZRDB

// A storage for the connection settings (the tree is copied). An engine
// without a driver raises ZRSTD 1192; nothing connects until first use.
ZRDB::DbConnStoragePtr ZRDB_CreateDbConnStorageSingle(const ZRPAR::Params& connectionParams);

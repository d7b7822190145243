// A thin RAII layer over the SQLite C interface for the storage files:
// connections, statements and transactions that turn every SQLite failure
// into a ZRPRSS error naming the file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace ZRSTD {
class Error;
}

namespace ZRPRSS {

// How long an operation waits for another connection's lock before it fails.
inline constexpr int kBusyTimeoutMs = 10000;

// Raises kErrorDatabase for result `rc` of a call on `db` (which may be null).
[[noreturn]] void ThrowSqliteError(sqlite3* db, int rc, const std::string& path,
                                   std::source_location where = std::source_location::current());

// The primary SQLite result code that `err` carries, or 0 for any other error.
int SqliteCode(const ZRSTD::Error& err) noexcept;

// An open connection to one file; closes it at the end.
class Connection {
public:
    // Opens `path` with SQLite open flags `flags`; never creates the file
    // unless `flags` holds SQLITE_OPEN_CREATE.
    Connection(std::string path, int flags);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* Get() const noexcept { return m_db; }
    const std::string& Path() const noexcept { return m_path; }
    // Hands the handle over; the caller closes it.
    sqlite3* Release() noexcept;

    // Runs statements that return nothing the caller needs.
    void Exec(const char* sql);
    // The first column of the first row of `sql` as text (empty when none).
    std::string QueryText(const char* sql);

private:
    std::string m_path;
    sqlite3* m_db = nullptr;
};

// One prepared statement; Step() returns true while a row is available.
class Statement {
public:
    Statement(sqlite3* db, const std::string& path, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, std::string_view text);
    Statement& Bind(int index, std::span<const std::uint8_t> blob);
    bool Step();
    std::string ColumnText(int column) const;
    std::span<const std::uint8_t> ColumnBlob(int column) const;

private:
    sqlite3* m_db;
    const std::string& m_path;
    sqlite3_stmt* m_stmt = nullptr;
};

// A transaction that rolls back unless committed. A writing transaction
// takes the write lock at its start (BEGIN IMMEDIATE), so it waits for
// other writers through the busy timeout instead of failing half-way.
class Transaction {
public:
    Transaction(sqlite3* db, const std::string& path, bool write);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    sqlite3* m_db;
    const std::string& m_path;
    bool m_open = true;
};

// Copies a storage file page by page under SQLite's own locks (the backup
// interface), so a copy taken while another connection has the file open,
// or has changes still in its write-ahead log, is whole and consistent.
// `to` is made when missing (mode 0600) and replaced entirely otherwise.
void CopyStorageFile(const std::string& from, const std::string& to);

// True when the file starts with SQLite's header.
bool IsStorageFile(const std::string& path);

}  // namespace ZRPRSS

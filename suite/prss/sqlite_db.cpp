/*
 * Wraps SQLite connections, statements and transactions so that every failed call raises a ZRPRSS
 * database error whose parameters are the result code, SQLite's message and the file path;
 * SqliteCode reads the primary code back. Statement and Transaction borrow a Connection's handle
 * and a reference to its path, so they must end before it does.
 */
#include "prss/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "prss/storage.h"
#include "std/io_seam.h"
#include "std/error.h"
#include "std/unique_fd.h"

namespace ZRPRSS {

namespace {

[[noreturn]] void ThrowSqliteText(int rc, const std::string& text, const std::string& path,
                                  std::source_location where) {
    // The code goes first, as text, because SqliteCode parses Params()[0].
    throw ZRSTD::Error("ZRPRSS", kErrorDatabase, {std::to_string(rc), text, path}, where)
        .WithMessage(fmt::format("Settings storage '{}': SQLite error {}: {}", path, rc, text));
}

}  // namespace

void ThrowSqliteError(sqlite3* db, int rc, const std::string& path, std::source_location where) {
    // The connection's message is the precise one; the code's text is the
    // fallback when there is no connection.
    ThrowSqliteText(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), path, where);
}

int SqliteCode(const ZRSTD::Error& err) noexcept {
    if (err.Module() != "ZRPRSS" || err.Code() != kErrorDatabase || err.Params().empty()) return 0;
    try {
        // Connections turn on extended result codes, whose low byte is the primary code:
        // SQLITE_CORRUPT_INDEX, 779 or 0x30B, masks to 11, SQLITE_CORRUPT.
        return std::stoi(err.Params()[0]) & 0xFF;
    } catch (...) {
        return 0;
    }
}

Connection::Connection(std::string path, int flags) : m_path(std::move(path)) {
    int rc = sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands out a handle even when opening fails; it owns the message.
        std::string text = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        // The message is copied first because it lives in the handle being closed.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        ThrowSqliteText(rc, text, m_path, std::source_location::current());
    }
    sqlite3_extended_result_codes(m_db, 1);
    // Lock conflicts are retried for up to kBusyTimeoutMs before a call returns SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
}

Connection::~Connection() { sqlite3_close_v2(m_db); }

// After Release the destructor closes a null handle, which does nothing; the caller then owns the
// connection.
sqlite3* Connection::Release() noexcept {
    sqlite3* db = m_db;
    m_db = nullptr;
    return db;
}

void Connection::Exec(const char* sql) {
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) ThrowSqliteError(m_db, rc, m_path);
}

std::string Connection::QueryText(const char* sql) {
    Statement st(m_db, m_path, sql);
    // No row gives an empty string, the same as an empty text value.
    return st.Step() ? st.ColumnText(0) : std::string();
}

// m_path is a reference: the path string must outlive the statement.
Statement::Statement(sqlite3* db, const std::string& path, const char* sql) : m_db(db), m_path(path) {
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK) ThrowSqliteError(m_db, rc, m_path);
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Statement& Statement::Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after binding; the
    // explicit size means it need not end in a NUL.
    int rc = sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) ThrowSqliteError(m_db, rc, m_path);
    return *this;
}

Statement& Statement::Bind(int index, std::span<const std::uint8_t> blob) {
    // A zero-length span may have no data pointer; SQLite would store NULL.
    static const std::uint8_t kEmpty = 0;
    int rc = sqlite3_bind_blob64(m_stmt, index, blob.empty() ? &kEmpty : blob.data(), blob.size(),
                                 SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) ThrowSqliteError(m_db, rc, m_path);
    return *this;
}

bool Statement::Step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    ThrowSqliteError(m_db, rc, m_path);
}

std::string Statement::ColumnText(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return text ? std::string(text, sqlite3_column_bytes(m_stmt, column)) : std::string();
}

std::span<const std::uint8_t> Statement::ColumnBlob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, column));
    return {data, data ? static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)) : 0u};
}

Transaction::Transaction(sqlite3* db, const std::string& path, bool write) : m_db(db), m_path(path) {
    int rc = sqlite3_exec(m_db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) ThrowSqliteError(m_db, rc, m_path);
}

Transaction::~Transaction() {
    // Without Commit the destructor rolls back, ignoring any failure since it cannot throw.
    if (m_open) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
    int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) ThrowSqliteError(m_db, rc, m_path);
    // Cleared only after COMMIT succeeds, so a failed commit is still rolled back.
    m_open = false;
}

void CopyStorageFile(const std::string& from, const std::string& to) {
    ZRSTD::CheckIo(ZRSTD::IoOp::kCopy, to);
    Connection source(from, SQLITE_OPEN_READONLY);
    // A new file is created with the owner's permissions only: a storage
    // may hold settings that are nobody else's business.
    if (::access(to.c_str(), F_OK) != 0) {
        // O_EXCL makes the copy fail if the file appears between the check and the open.
        ZRSTD::UniqueFd fd{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (!fd) ZRSTD::ThrowSystemError(errno, to);
    }
    Connection target(to, SQLITE_OPEN_READWRITE);
    sqlite3_backup* backup = sqlite3_backup_init(target.Get(), "main", source.Get(), "main");
    if (!backup) ThrowSqliteError(target.Get(), sqlite3_errcode(target.Get()), to);
    int rc;
    // -1 copies every page in one step; while the source is locked it retries every 50 ms, at most
    // 200 sleeps before throwing.
    for (int waited = 0; ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
                         waited < kBusyTimeoutMs;
         waited += 50)
        sqlite3_sleep(50);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) ThrowSqliteError(target.Get(), rc, to);
}

bool IsStorageFile(const std::string& path) {
    static constexpr char kHeader[16] = "SQLite format 3";
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps opening a FIFO from blocking; a file
    // shorter than the 16 header bytes, NUL included, fails the read check.
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    char head[sizeof kHeader];
    return fd && ::read(fd.Get(), head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
           std::equal(head, head + sizeof head, kHeader);
}

}  // namespace ZRPRSS

// A session with a MySQL/MariaDB server on MariaDB Connector/C, for the
// layer's connections and for the suite's dump and load tools, which need
// more of the client library than DbConnection offers (streamed results,
// bulk inserts). Every session is opened the same way: utf8mb4, a connect
// time-out, local files disabled (a server can never make the client send
// one of its files), one statement per request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql_settings.h"
#include "std/error.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace ZRDB {

// Connects with the settings; the settings' database becomes the current
// one when `useDatabase` and it exists. Failures raise "ZRDB" 1963.
MYSQL* ConnectMySql(const MySqlSettings& settings, bool useDatabase);

// Raises the session's last error as a "ZRDB" error.
[[noreturn]] void ThrowMySqlError(MYSQL* mysql);
// The "ZRDB" code of a server or client error number.
int MySqlErrorCode(unsigned native);

// Whether a "ZRDB" error is the server refusing a statement for lack of a
// privilege on a table or database.
bool IsPrivilegeError(const ZRSTD::Error& error);

// A name as a quoted identifier (back-quotes doubled).
std::string QuoteIdentifier(std::string_view name);

class MySqlSession {
public:
    using Row = std::vector<std::optional<std::string>>;
    // Called for each row of a streamed query: the values (null for NULL)
    // and their lengths, valid during the call.
    using RowSink = std::function<void(char** values, const unsigned long* lengths)>;

    // Connects; the database named in the settings must exist.
    explicit MySqlSession(const MySqlSettings& settings);
    ~MySqlSession();
    MySqlSession(const MySqlSession&) = delete;
    MySqlSession& operator=(const MySqlSession&) = delete;

    void Execute(std::string_view sql);
    std::vector<Row> Query(std::string_view sql);
    // Reads the rows as the server sends them, never holding more than one.
    void Stream(std::string_view sql, const RowSink& sink);
    // A string literal of the text for this session.
    std::string Quote(std::string_view text);
    std::string ServerVersion() const;
    // Whether the server runs a prepared statement for many rows at once.
    bool SupportsBulkInsert() const;
    MYSQL* Handle() const { return m_mysql; }

private:
    MYSQL* m_mysql;
};

// A prepared INSERT into one table, run for many rows at once (the server's
// bulk execution). Values travel as bound parameters, never as SQL text:
// text in utf8mb4, or bytes for binary columns.
class MySqlBulkInsert {
public:
    using Values = std::vector<std::optional<std::string_view>>;

    // `batchBytes`: how many bytes of values one execution sends at most.
    MySqlBulkInsert(MySqlSession& session, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<bool>& binary, std::size_t batchBytes);
    ~MySqlBulkInsert();
    MySqlBulkInsert(const MySqlBulkInsert&) = delete;
    MySqlBulkInsert& operator=(const MySqlBulkInsert&) = delete;

    // Adds a row; the values must stay valid until the next Flush.
    void Add(const Values& values);
    // Sends the rows added so far.
    void Flush();

private:
    struct Column;
    MYSQL_STMT* m_stmt;
    std::vector<Column> m_columns;
    std::size_t m_batchBytes;
    std::size_t m_bytes = 0;
    unsigned m_rows = 0;
};

}  // namespace ZRDB

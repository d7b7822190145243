/*
 * Wraps the MariaDB client library for one server session and for prepared bulk inserts.
 * ConnectMySql opens every handle with the same options, and library failures are raised as layer
 * errors through MySqlErrorCode and ThrowDbError. A session's SQL goes through Execute, which
 * drains every result, or through Stream, which hands each row to a sink while it is read; Query
 * builds its rows on Stream. MySqlBulkInsert prepares one INSERT on a session's handle, queues
 * rows column by column in Add and sends them in one execution per Flush.
 */
#include "db/mysql_session.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <mutex>

#include "db/db_error.h"
#include "std/trace.h"

namespace ZRDB {

// Lock waits and deadlocks share one code, and the client's lost or failed connections share
// another; every other number is a general database error.
int MySqlErrorCode(unsigned native) {
    switch (native) {
        case ER_LOCK_DEADLOCK:
        case ER_LOCK_WAIT_TIMEOUT: return kErrorDeadlock;
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_UNKNOWN_HOST: return kErrorConnection;
        default: return kErrorDatabase;
    }
}

// The number, SQL state and message are all read from the handle before ThrowDbError raises them.
void ThrowMySqlError(MYSQL* mysql) {
    const unsigned native = mysql_errno(mysql);
    ThrowDbError(MySqlErrorCode(native), native, mysql_sqlstate(mysql), mysql_error(mysql));
}

// Compares the error's native number with the three access-denied codes for tables, databases and
// specific privileges.
bool IsPrivilegeError(const ZRSTD::Error& error) {
    const unsigned native = NativeCode(error);
    return native == ER_TABLEACCESS_DENIED_ERROR || native == ER_DBACCESS_DENIED_ERROR || native == ER_SPECIFIC_ACCESS_DENIED_ERROR;
}

// Back-quotes the name and doubles each back-quote inside it, so a`b becomes `a``b`; an empty
// name, or one holding a zero character, raises an error instead.
std::string QuoteIdentifier(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos)
        ThrowLayerError("An empty name or a name with a zero character is no identifier.");
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

MYSQL* ConnectMySql(const MySqlSettings& settings, bool useDatabase) {
    static std::once_flag libraryReady;
    // The library is set up once per process, by whichever thread connects first.
    std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* mysql = mysql_init(nullptr);
    if (!mysql) ThrowLayerError("The database client library could not start a session.");
    const unsigned timeout = 30;
    const my_bool off = 0;
    mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &off);
    if (!settings.socket.empty()) {
        const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
        mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    }
    // With a socket the host stays "localhost" and the path goes in as the socket argument;
    // without a socket, an empty host also falls back to "localhost".
    const char* host = settings.socket.empty() && !settings.host.empty() ? settings.host.c_str() : "localhost";
    ZRSTD::Trace(4, "ZRDB", "ConnectMySql: {} as '{}', database '{}'",
                 settings.socket.empty() ? std::string(host) + ":" + std::to_string(settings.port) : settings.socket,
                 settings.login, settings.database);
    // The database argument is null, so a missing database cannot fail the connect; it is selected
    // below.
    if (!mysql_real_connect(mysql, host, settings.login.c_str(), settings.password.c_str(), nullptr, settings.port,
                            settings.socket.empty() ? nullptr : settings.socket.c_str(), CLIENT_MULTI_RESULTS)) {
        // The error details are copied out first because mysql_close frees the handle that holds
        // them, and closing before the throw keeps the handle from leaking.
        const unsigned native = mysql_errno(mysql);
        std::string state = mysql_sqlstate(mysql), text = mysql_error(mysql);
        mysql_close(mysql);
        ThrowDbError(kErrorConnection, native, std::move(state), std::move(text));
    }
    if (useDatabase && !settings.database.empty() && mysql_select_db(mysql, settings.database.c_str()) != 0) {
        const unsigned native = mysql_errno(mysql);
        // A missing database leaves the session open with no current database, traced at level 1;
        // any other failure closes the handle and raises.
        if (native != ER_BAD_DB_ERROR) {
            std::string state = mysql_sqlstate(mysql), text = mysql_error(mysql);
            mysql_close(mysql);
            ThrowDbError(MySqlErrorCode(native), native, std::move(state), std::move(text));
        }
        ZRSTD::Trace(1, "ZRDB", "ConnectMySql: the database '{}' does not exist; no current database", settings.database);
    }
    return mysql;
}

// Connects without a database and selects it here, so a missing database raises an error, unlike
// ConnectMySql with useDatabase.
MySqlSession::MySqlSession(const MySqlSettings& settings) : m_mysql(ConnectMySql(settings, false)) {
    if (!settings.database.empty() && mysql_select_db(m_mysql, settings.database.c_str()) != 0) {
        const unsigned native = mysql_errno(m_mysql);
        std::string state = mysql_sqlstate(m_mysql), text = mysql_error(m_mysql);
        mysql_close(m_mysql);
        ThrowDbError(MySqlErrorCode(native), native, std::move(state), std::move(text));
    }
}

MySqlSession::~MySqlSession() { mysql_close(m_mysql); }

// Under CLIENT_MULTI_RESULTS the server may answer with several results; each one is stored and
// freed so the session is ready for its next statement.
void MySqlSession::Execute(std::string_view sql) {
    if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) ThrowMySqlError(m_mysql);
    do {
        if (MYSQL_RES* rows = mysql_store_result(m_mysql)) mysql_free_result(rows);
        else if (mysql_field_count(m_mysql) != 0) ThrowMySqlError(m_mysql);
        // mysql_next_result gives 0 for another result, -1 when none is left and a positive value
        // on error.
        const int more = mysql_next_result(m_mysql);
        if (more > 0) ThrowMySqlError(m_mysql);
        if (more < 0) break;
    } while (true);
}

std::vector<MySqlSession::Row> MySqlSession::Query(std::string_view sql) {
    std::vector<Row> rows;
    Stream(sql, [&](char** values, const unsigned long* lengths) {
        // Each Row gets one entry per column, and a NULL value stays an empty optional.
        Row row(mysql_field_count(m_mysql));
        for (std::size_t i = 0; i < row.size(); ++i)
            if (values[i]) row[i] = std::string(values[i], lengths[i]);
        rows.push_back(std::move(row));
    });
    return rows;
}

void MySqlSession::Stream(std::string_view sql, const RowSink& sink) {
    if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) ThrowMySqlError(m_mysql);
    // mysql_use_result reads rows off the connection one at a time, so the sink runs while the
    // server is still sending.
    MYSQL_RES* result = mysql_use_result(m_mysql);
    if (!result) {
        // No result and no fields means a statement without rows, which returns quietly.
        if (mysql_field_count(m_mysql) != 0) ThrowMySqlError(m_mysql);
        return;
    }
    try {
        while (MYSQL_ROW row = mysql_fetch_row(result)) sink(row, mysql_fetch_lengths(result));
    } catch (...) {
        // Freeing the result would read the rows still coming; the session
        // is given up instead.
        mariadb_cancel(m_mysql);
        mysql_free_result(result);
        throw;
    }
    // A row that could not be read ends the rows as well: tell the two apart.
    if (mysql_errno(m_mysql) != 0) {
        const unsigned native = mysql_errno(m_mysql);
        std::string state = mysql_sqlstate(m_mysql), text = mysql_error(m_mysql);
        mysql_free_result(result);
        ThrowDbError(MySqlErrorCode(native), native, std::move(state), std::move(text));
    }
    mysql_free_result(result);
}

std::string MySqlSession::Quote(std::string_view text) {
    // The escape call may write up to two bytes per input byte plus a terminator, so "ab" gets a
    // buffer of 5.
    std::string out(text.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(m_mysql, out.data(), text.data(), text.size());
    // A return of (unsigned long)-1 is the library's failure value and is never used as a length.
    if (n == static_cast<unsigned long>(-1)) ThrowLayerError("The text cannot be written as a string literal.");
    out.resize(n);
    return "'" + out + "'";
}

std::string MySqlSession::ServerVersion() const { return mysql_get_server_info(m_mysql); }

bool MySqlSession::SupportsBulkInsert() const {
    unsigned long capabilities = 0;
    mariadb_get_infov(m_mysql, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &capabilities);
    // The extended capabilities come as the upper 32 bits of the client flags, so the
    // bulk-operations flag is shifted down by 32 before the test.
    return (capabilities & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

struct MySqlBulkInsert::Column {
    bool binary = false;
    std::vector<char*> values;
    std::vector<unsigned long> lengths;
    std::vector<char> indicators;
};

MySqlBulkInsert::MySqlBulkInsert(MySqlSession& session, const std::string& table, const std::vector<std::string>& columns,
                                 const std::vector<bool>& binary, std::size_t batchBytes)
    : m_stmt(mysql_stmt_init(session.Handle())), m_columns(columns.size()), m_batchBytes(batchBytes) {
    if (!m_stmt) ThrowMySqlError(session.Handle());
    // For table t and columns a, b this builds INSERT INTO `t` (`a`,`b`) VALUES (?,?); binary
    // needs an entry for each column.
    std::string sql = "INSERT INTO " + QuoteIdentifier(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sql += (i ? "," : "") + QuoteIdentifier(columns[i]);
        m_columns[i].binary = binary[i];
    }
    sql += ") VALUES (";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    // A throwing constructor runs no destructor, so the statement is closed here before the error
    // is raised.
    if (mysql_stmt_prepare(m_stmt, sql.data(), sql.size()) != 0) {
        const unsigned native = mysql_stmt_errno(m_stmt);
        std::string state = mysql_stmt_sqlstate(m_stmt), text = mysql_stmt_error(m_stmt);
        mysql_stmt_close(m_stmt);
        ThrowDbError(MySqlErrorCode(native), native, std::move(state), std::move(text));
    }
}

MySqlBulkInsert::~MySqlBulkInsert() { mysql_stmt_close(m_stmt); }

// values needs one entry per column; only pointers and sizes are kept, never copies of the text.
void MySqlBulkInsert::Add(const Values& values) {
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        Column& c = m_columns[i];
        const auto& v = values[i];
        // The client library only reads the values it is given.
        c.values.push_back(v ? const_cast<char*>(v->data()) : nullptr);
        c.lengths.push_back(v ? static_cast<unsigned long>(v->size()) : 0);
        // A missing value is sent through the NULL indicator, with a length of 0.
        c.indicators.push_back(v ? STMT_INDICATOR_NONE : STMT_INDICATOR_NULL);
        m_bytes += (v ? v->size() : 0) + 9;
    }
    ++m_rows;
    // The check comes after the row is queued, so a batch can pass batchBytes by its last row; a
    // batchBytes of 0 sends each row on its own.
    if (m_bytes >= m_batchBytes) Flush();
}

void MySqlBulkInsert::Flush() {
    if (m_rows == 0) return;
    std::vector<MYSQL_BIND> binds(m_columns.size());
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        Column& c = m_columns[i];
        MYSQL_BIND& b = binds[i];
        b = MYSQL_BIND{};
        // Each bind covers a whole column: buffer holds one value pointer per row, and length and
        // indicator hold one entry per row.
        b.buffer_type = c.binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = c.values.data();
        b.length = c.lengths.data();
        b.u.indicator = c.indicators.data();
    }
    unsigned rows = m_rows;
    // The array size tells the library how many rows each column array holds; the attribute, the
    // bind and the execution are checked in that order.
    if (mysql_stmt_attr_set(m_stmt, STMT_ATTR_ARRAY_SIZE, &rows) != 0 || mysql_stmt_bind_param(m_stmt, binds.data()) != 0 ||
        mysql_stmt_execute(m_stmt) != 0) {
        // On failure the queued rows are not cleared and stay in the columns.
        const unsigned native = mysql_stmt_errno(m_stmt);
        ThrowDbError(MySqlErrorCode(native), native, mysql_stmt_sqlstate(m_stmt), mysql_stmt_error(m_stmt));
    }
    // The columns are emptied and the counters reset only after a successful execution.
    for (Column& c : m_columns) {
        c.values.clear();
        c.lengths.clear();
        c.indicators.clear();
    }
    m_rows = 0;
    m_bytes = 0;
}

}  // namespace ZRDB

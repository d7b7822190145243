#include "db/mssql_connection.h"
#include "db/freetds_config.h"

#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "db/connection_string.h"
#include "db/db_error.h"
#include "db/mssql_error.h"
#include "db/mssql_settings.h"
#include "pwd/utf16.h"
#include "std/trace.h"
#include "svc/settings.h"

namespace ZRDB {
namespace {

constexpr const char* kTrace = "ZRDB";
constexpr SQLULEN kLoginTimeoutSeconds = 30;
constexpr long kCannotOpenDatabase = 4060;
constexpr long kEditionSqlDatabase = 5, kEditionManagedInstance = 8;

struct HandleFree {
    SQLSMALLINT type;
    void operator()(SQLHANDLE handle) const noexcept { SQLFreeHandle(type, handle); }
};
using Handle = std::unique_ptr<void, HandleFree>;

// The process's ODBC environment, made on first use and kept until the
// process ends (storages may outlive any owner that could free it).
SQLHENV Environment() {
    static SQLHENV env = [] {
        SQLHENV h = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)))
            ThrowLayerError("The ODBC driver manager could not start.");
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    return env;
}

Handle Allocate(SQLSMALLINT type, SQLHANDLE parent) {
    SQLHANDLE handle = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle))) ThrowLayerError("The ODBC driver manager could not make a handle.");
    return Handle(handle, HandleFree{type});
}

// The driver's narrow functions read and write text in its own default
// character set, not UTF-8; all text crosses as UTF-16 code units.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));

std::string FromWide(const SQLWCHAR* units, size_t count) {
    try {
        return ZRCMPWD::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(units), count));
    } catch (const ZRSTD::Error&) {
        ThrowLayerError("The database server sent text that is not UTF-16.");
    }
}

std::u16string ToWide(std::string_view text, const char* what) {
    try {
        return ZRCMPWD::Utf8ToUtf16(text);
    } catch (const ZRSTD::Error&) {
        ThrowLayerError(std::string(what) + " holds text that is not UTF-8.");
    }
}

std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<DiagRecord> records;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        std::vector<SQLWCHAR> text(1024);
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text.data(), static_cast<SQLSMALLINT>(text.size()), &length);
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
            text.resize(static_cast<size_t>(length) + 1);
            rc = SQLGetDiagRecW(type, handle, i, state, &native, text.data(), static_cast<SQLSMALLINT>(text.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        DiagRecord record;
        for (size_t k = 0; k < 5 && state[k]; ++k) record.sqlState += static_cast<char>(state[k]);
        record.native = native;
        try {
            record.text = FromWide(text.data(), std::min<size_t>(static_cast<size_t>(length), text.size() - 1));
        } catch (const ZRSTD::Error&) {
            record.text = "(a message that is not UTF-16)";
        }
        records.push_back(std::move(record));
    }
    return records;
}

void TraceMessages(SQLSMALLINT type, SQLHANDLE handle) {
    if (!ZRSTD::TraceEnabled(5, kTrace)) return;
    for (const DiagRecord& r : ReadDiagnostics(type, handle))
        ZRSTD::Trace(5, kTrace, "SqlServerConnection: server message {} ({}): {}", r.native, r.sqlState, r.text);
}

bool HasNative(const std::vector<DiagRecord>& records, long native) {
    return std::any_of(records.begin(), records.end(), [native](const DiagRecord& r) { return r.native == native; });
}

// One "Key=value;" for the driver. The driver manager and the driver read
// a braced value differently when it holds '}', so a value is braced only
// when it must be (it holds ';' or starts with '{'), and a value that would
// need braces and holds '}' is refused rather than misread.
void AppendOdbc(std::string& out, const char* key, std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        ThrowLayerError(std::string("The connection value ") + key + " holds a zero character.");
    out += key;
    out += '=';
    if (value.find(';') == std::string_view::npos && (value.empty() || value.front() != '{')) {
        out += value;
    } else {
        if (value.find('}') != std::string_view::npos)
            ThrowLayerError(std::string("The connection value ") + key +
                            " holds '}' together with ';' or a leading '{', which the ODBC driver cannot take.");
        out += '{';
        out += value;
        out += '}';
    }
    out += ';';
}

const char* DriverPath() {
    if (::access(ZR_TDSODBC_PATH, R_OK) != 0)
        ThrowLayerError("The SQL Server ODBC driver " ZR_TDSODBC_PATH " is not installed (Debian package tdsodbc).");
    return ZR_TDSODBC_PATH;
}

// The driver's connection string; it holds the password, so the caller wipes it.
std::string DriverConnectionString(const SqlServerAddress& address, const SqlServerSettings& settings, const std::string& database) {
    std::string out;
    AppendOdbc(out, "DRIVER", DriverPath());
    // Host, port or instance, TDS version, encryption and the certificate
    // check come from the process's private FreeTDS section.
    AppendOdbc(out, "Servername", FreeTdsSection(address, settings));
    AppendOdbc(out, "APP", GetShortExeName() + ZRSTDSVC::GetSuffix());
    if (!database.empty()) AppendOdbc(out, "Database", database);
    if (settings.login.empty()) {
        out += "Trusted_Connection=Yes;";
    } else {
        AppendOdbc(out, "UID", settings.login);
        AppendOdbc(out, "PWD", settings.password);
    }
    return out;
}

// Opens a session; on failure returns nothing and the driver's records.
Handle TryConnect(const SqlServerAddress& address, const SqlServerSettings& settings, const std::string& database,
                  std::vector<DiagRecord>& records) {
    Handle dbc = Allocate(SQL_HANDLE_DBC, Environment());
    SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
    ZRSTD::Trace(4, kTrace, "OpenSqlServerConnection: {}{}{} as '{}', database '{}'", address.host,
                 address.instance.empty() ? "" : "\\" + address.instance,
                 address.port ? ":" + std::to_string(address.port) : "", settings.login, database);
    std::string text = DriverConnectionString(address, settings, database);
    std::u16string wide;
    try {
        wide = ToWide(text, "The connection settings");
    } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
    const SQLRETURN rc = SQLDriverConnectW(dbc.get(), nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()),
                                           static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    OPENSSL_cleanse(wide.data(), wide.size() * sizeof(char16_t));
    if (!SQL_SUCCEEDED(rc)) {
        records = ReadDiagnostics(SQL_HANDLE_DBC, dbc.get());
        return {};
    }
    if (rc == SQL_SUCCESS_WITH_INFO) TraceMessages(SQL_HANDLE_DBC, dbc.get());
    return dbc;
}

class SqlServerRecordset final : public DbRecordset {
public:
    using Row = std::vector<std::optional<std::string>>;

    std::vector<Row> rows;
    size_t columns = 0;

    bool IsEOF() const override { return m_current >= rows.size(); }
    void MoveNext() override {
        if (m_current < rows.size()) ++m_current;
    }
    std::int64_t GetRowCount() const override { return static_cast<std::int64_t>(rows.size()); }
    std::size_t GetFieldCount() const override { return columns; }
    std::optional<std::string> GetField(std::size_t column) const override {
        if (IsEOF()) ThrowLayerError("Read past the last row of a record set.");
        if (column >= columns) ThrowLayerError("No column " + std::to_string(column) + " in the record set.");
        return rows[m_current][column];
    }

private:
    size_t m_current = 0;
};

class SqlServerConnection final : public DbConnection {
public:
    explicit SqlServerConnection(Handle dbc) : m_dbc(std::move(dbc)) {}
    ~SqlServerConnection() override { Close(); }

    void ExecuteStatement(std::string_view sql) override {
        AutoUnlock lock(*this);
        Handle stmt = Run(sql);
        // Every result is passed over, so that an error the server reports
        // after its messages (a failing BACKUP) is not missed.
        for (SQLRETURN rc; (rc = SQLMoreResults(stmt.get())) != SQL_NO_DATA;) Check(rc, stmt);
    }

    DbRecordsetPtr ExecuteQuery(std::string_view sql) override {
        AutoUnlock lock(*this);
        Handle stmt = Run(sql);
        auto recordset = std::make_unique<SqlServerRecordset>();
        // The first result with columns holds the rows; counts of changed
        // rows before it and results after it are passed over.
        SQLSMALLINT columns = 0;
        bool more = true;
        for (;;) {
            Check(SQLNumResultCols(stmt.get(), &columns), stmt);
            if (columns > 0) break;
            const SQLRETURN rc = SQLMoreResults(stmt.get());
            if (rc == SQL_NO_DATA) {
                more = false;
                break;
            }
            Check(rc, stmt);
        }
        if (columns > 0) Fetch(stmt, static_cast<size_t>(columns), *recordset);
        if (more) {
            for (SQLRETURN rc; (rc = SQLMoreResults(stmt.get())) != SQL_NO_DATA;) Check(rc, stmt);
        }
        return recordset;
    }

    std::string MakeStringLiteral(std::string_view text, bool unicode) override {
        if (text.find('\0') != std::string_view::npos) ThrowLayerError("A text with a zero character cannot be a string literal.");
        try {
            ZRCMPWD::Utf8ToUtf16(text);
        } catch (const ZRSTD::Error&) {
            ThrowLayerError("A text that is not UTF-8 cannot be a string literal.");
        }
        // A narrow literal would lose every character outside the server's
        // code page, so any text beyond ASCII is written as N'...' as well.
        const bool wide = unicode || std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        std::string out = wide ? "N'" : "'";
        for (char c : text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }

    std::string MakeIdentifier(std::string_view name) override {
        if (name.empty() || name.find('\0') != std::string_view::npos)
            ThrowLayerError("An empty name or a name with a zero character is no identifier.");
        std::string out = "[";
        for (char c : name) {
            if (c == ']') out += ']';
            out += c;
        }
        return out + "]";
    }

    std::uint64_t GetVersion() override {
        ReadServerFacts();
        return m_version;
    }

    std::uint32_t GetServerFlags() override {
        ReadServerFacts();
        return m_flags;
    }

    bool IsBroken() const override { return m_broken; }

    void Close() noexcept override {
        AutoUnlock lock(*this);
        if (m_dbc) SQLDisconnect(m_dbc.get());
        m_dbc.reset();
    }

private:
    void CheckOpen() const {
        if (!m_dbc) ThrowLayerError("The database connection is closed.");
    }

    Handle Run(std::string_view sql) {
        CheckOpen();
        ZRSTD::Trace(5, kTrace, "SqlServerConnection: running a statement of {} bytes", sql.size());
        std::u16string wide = ToWide(sql, "The statement");
        Handle stmt = Allocate(SQL_HANDLE_STMT, m_dbc.get());
        const SQLRETURN rc = SQLExecDirectW(stmt.get(), reinterpret_cast<SQLWCHAR*>(wide.data()), static_cast<SQLINTEGER>(wide.size()));
        Check(rc, stmt);
        return stmt;
    }

    void Check(SQLRETURN rc, Handle& stmt) {
        if (rc == SQL_SUCCESS || rc == SQL_NO_DATA) return;
        if (rc == SQL_SUCCESS_WITH_INFO) return TraceMessages(SQL_HANDLE_STMT, stmt.get());
        Fail(stmt);
    }

    [[noreturn]] void Fail(Handle& stmt) {
        SqlServerFailure failure;
        failure.records = ReadDiagnostics(SQL_HANDLE_STMT, stmt.get());
        // The statement ends before the connection is asked whether it still answers.
        stmt.reset();
        failure.alive = Answers();
        ConvertedError converted = ConvertSqlServerError(failure, 1, false);
        if (converted.broken) m_broken = true;
        throw converted.error;
    }

    bool Answers() {
        SQLHANDLE stmt = SQL_NULL_HANDLE;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc.get(), &stmt))) return false;
        Handle owner(stmt, HandleFree{SQL_HANDLE_STMT});
        std::u16string probe = u"SELECT 0";
        const SQLRETURN rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(probe.data()), static_cast<SQLINTEGER>(probe.size()));
        if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return true;
        const auto records = ReadDiagnostics(SQL_HANDLE_STMT, stmt);
        ZRSTD::Trace(1, "ZRDBADO", "DB connection is considered to be broken ('{}')", records.empty() ? "" : records.front().text);
        return false;
    }

    void Fetch(Handle& stmt, size_t columns, SqlServerRecordset& out) {
        std::vector<bool> binary(columns);
        for (size_t i = 0; i < columns; ++i) {
            SQLSMALLINT type = 0;
            Check(SQLDescribeColW(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr),
                  stmt);
            binary[i] = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
        }
        out.columns = columns;
        for (SQLRETURN rc; (rc = SQLFetch(stmt.get())) != SQL_NO_DATA;) {
            Check(rc, stmt);
            SqlServerRecordset::Row row(columns);
            for (size_t i = 0; i < columns; ++i) row[i] = ReadColumn(stmt, i + 1, binary[i]);
            out.rows.push_back(std::move(row));
        }
    }

    // A column of the fetched row, read in pieces: text as UTF-16 turned
    // into UTF-8, binary columns as their bytes.
    std::optional<std::string> ReadColumn(Handle& stmt, size_t column, bool binary) {
        const SQLSMALLINT type = binary ? SQL_C_BINARY : SQL_C_WCHAR;
        const size_t terminator = binary ? 0 : sizeof(SQLWCHAR);
        std::string value;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            SQLLEN indicator = 0;
            const SQLRETURN rc = SQLGetData(stmt.get(), static_cast<SQLUSMALLINT>(column), type, buffer.data(),
                                            static_cast<SQLLEN>(buffer.size()), &indicator);
            if (rc == SQL_NO_DATA) break;
            Check(rc, stmt);
            if (indicator == SQL_NULL_DATA) return std::nullopt;
            const bool truncated = rc == SQL_SUCCESS_WITH_INFO &&
                                   (indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > buffer.size() - terminator);
            value.append(buffer.data(), truncated ? buffer.size() - terminator : static_cast<size_t>(indicator));
            if (!truncated) break;
        }
        if (binary) return value;
        return FromWide(reinterpret_cast<const SQLWCHAR*>(value.data()), value.size() / sizeof(SQLWCHAR));
    }

    void ReadServerFacts() {
        AutoUnlock lock(*this);
        if (m_factsRead) return;
        auto rs = ExecuteQuery("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), "
                               "CAST(SERVERPROPERTY('EngineEdition') AS int)");
        if (rs->IsEOF() || rs->GetFieldCount() < 2) ThrowLayerError("The database server did not report its version.");
        m_version = PackSqlServerVersion(rs->GetField(0).value_or(""));
        const std::string edition = rs->GetField(1).value_or("");
        m_flags = edition == std::to_string(kEditionSqlDatabase) || edition == std::to_string(kEditionManagedInstance) ? kServerCloud : 0;
        m_factsRead = true;
        ZRSTD::Trace(4, kTrace, "SqlServerConnection: version 0x{:X}, edition {}", m_version, edition);
    }

    Handle m_dbc;
    bool m_broken = false;
    bool m_factsRead = false;
    std::uint64_t m_version = 0;
    std::uint32_t m_flags = 0;
};

// True when the database exists and is online, so that a login that may
// not open it lacks the right to, rather than finding it gone.
bool DatabaseOnline(SqlServerConnection& connection, const std::string& database) {
    try {
        auto rs = connection.ExecuteQuery("SELECT state_desc FROM sys.databases WHERE name = " +
                                          connection.MakeStringLiteral(database, true));
        return !rs->IsEOF() && rs->GetField(0) == "ONLINE";
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(1, err, kTrace, "DatabaseOnline");
        return true;
    }
}

DbConnectionPtr Connect(const SqlServerAddress& address, const SqlServerSettings& settings) {
    std::vector<DiagRecord> records;
    if (Handle dbc = TryConnect(address, settings, settings.database, records)) return std::make_shared<SqlServerConnection>(std::move(dbc));
    if (!settings.database.empty() && HasNative(records, kCannotOpenDatabase)) {
        std::vector<DiagRecord> again;
        if (Handle dbc = TryConnect(address, settings, "", again)) {
            auto connection = std::make_shared<SqlServerConnection>(std::move(dbc));
            if (!DatabaseOnline(*connection, settings.database)) {
                ZRSTD::Trace(1, kTrace, "OpenSqlServerConnection: the database '{}' is missing or not online; "
                                        "the session stays in the login's default database", settings.database);
                return connection;
            }
        }
    }
    throw ConvertSqlServerError({std::move(records), true, true}, 1, false).error;
}

}  // namespace

std::uint64_t PackSqlServerVersion(std::string_view text) {
    std::uint64_t packed = 0;
    int parts = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (parts < 4) {
        unsigned part = 0;
        auto [next, ec] = std::from_chars(p, end, part);
        if (ec != std::errc() || part > 0xFFFF) break;
        packed |= static_cast<std::uint64_t>(part) << (48 - 16 * parts);
        ++parts;
        p = next;
        if (p == end || *p != '.') break;
        ++p;
    }
    if (parts < 2 || p != end) ThrowLayerError("The database server reported a version that cannot be read.");
    return packed;
}

DbConnectionPtr OpenSqlServerConnection(const ZRPAR::Params& connectionParams) {
    SqlServerSettings settings;
    ReadSqlServerSettings(connectionParams, settings);
    try {
        return Connect(settings.server, settings);
    } catch (const ZRSTD::Error& primary) {
        if (settings.failoverPartner.empty() || primary.Code() != kErrorCannotConnect) throw;
        ZRSTD::Trace(1, kTrace, "OpenSqlServerConnection: trying the failover partner '{}'", settings.failoverPartner);
        try {
            return Connect(ParseSqlServerAddress(settings.failoverPartner), settings);
        } catch (const ZRSTD::Error& partner) {
            ZRSTD::SayFailure2(1, partner, kTrace, "OpenSqlServerConnection");
        }
        throw;
    }
}

}  // namespace ZRDB

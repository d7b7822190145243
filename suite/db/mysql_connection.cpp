#include "db/mysql_connection.h"

#include <mysql.h>

#include <vector>

#include "db/db_error.h"
#include "db/mysql_session.h"
#include "db/mysql_settings.h"
#include "std/trace.h"

namespace ZRDB {
namespace {

bool BreaksSession(unsigned native) { return MySqlErrorCode(native) == kErrorConnection; }

class MySqlRecordset final : public DbRecordset {
public:
    explicit MySqlRecordset(MYSQL_RES* result) : m_result(result) { MoveNext(); }
    ~MySqlRecordset() override {
        if (m_result) mysql_free_result(m_result);
    }
    bool IsEOF() const override { return m_row == nullptr; }
    void MoveNext() override {
        m_row = m_result ? mysql_fetch_row(m_result) : nullptr;
        m_lengths = m_row ? mysql_fetch_lengths(m_result) : nullptr;
    }
    std::int64_t GetRowCount() const override {
        return m_result ? static_cast<std::int64_t>(mysql_num_rows(m_result)) : 0;
    }
    std::size_t GetFieldCount() const override { return m_result ? mysql_num_fields(m_result) : 0; }
    std::optional<std::string> GetField(std::size_t column) const override {
        if (!m_row) ThrowLayerError("Read past the last row of a record set.");
        if (column >= GetFieldCount()) ThrowLayerError("No column " + std::to_string(column) + " in the record set.");
        if (!m_row[column]) return std::nullopt;
        return std::string(m_row[column], m_lengths[column]);
    }

private:
    MYSQL_RES* m_result;
    MYSQL_ROW m_row = nullptr;
    unsigned long* m_lengths = nullptr;
};

class MySqlConnection final : public DbConnection {
public:
    explicit MySqlConnection(MYSQL* mysql) : m_mysql(mysql) {}
    ~MySqlConnection() override { Close(); }

    void ExecuteStatement(std::string_view sql) override {
        AutoUnlock lock(*this);
        Run(sql);
        // Rows and further results of the statement are read and dropped, so
        // the session is ready for the next one.
        do {
            if (MYSQL_RES* rows = mysql_store_result(m_mysql)) mysql_free_result(rows);
            else if (mysql_field_count(m_mysql) != 0) Fail();
        } while (NextResult());
    }

    DbRecordsetPtr ExecuteQuery(std::string_view sql) override {
        AutoUnlock lock(*this);
        Run(sql);
        MYSQL_RES* rows = mysql_store_result(m_mysql);
        if (!rows && mysql_field_count(m_mysql) != 0) Fail();
        auto recordset = std::make_unique<MySqlRecordset>(rows);
        while (NextResult()) {
            if (MYSQL_RES* more = mysql_store_result(m_mysql)) mysql_free_result(more);
        }
        return recordset;
    }

    std::string MakeStringLiteral(std::string_view text, bool) override {
        AutoUnlock lock(*this);
        Check();
        // The client library escapes for the session's character set and
        // follows NO_BACKSLASH_ESCAPES when the session has it.
        std::string out(text.size() * 2 + 1, '\0');
        unsigned long n = mysql_real_escape_string(m_mysql, out.data(), text.data(), text.size());
        if (n == static_cast<unsigned long>(-1)) ThrowLayerError("The text cannot be written as a string literal.");
        out.resize(n);
        return "'" + out + "'";
    }

    std::string MakeIdentifier(std::string_view name) override { return QuoteIdentifier(name); }

    std::uint64_t GetVersion() override {
        AutoUnlock lock(*this);
        Check();
        return PackMySqlVersion(mysql_get_server_version(m_mysql));
    }

    bool IsBroken() const override { return m_broken; }

    void Close() noexcept override {
        AutoUnlock lock(*this);
        if (m_mysql) mysql_close(m_mysql);
        m_mysql = nullptr;
    }

private:
    void Check() const {
        if (!m_mysql) ThrowLayerError("The database connection is closed.");
    }

    void Run(std::string_view sql) {
        Check();
        ZRSTD::Trace(5, "ZRDB", "MySqlConnection: running a statement of {} bytes", sql.size());
        if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) Fail();
    }

    // Moves to the next result of a multi-result statement (a procedure call).
    bool NextResult() {
        int rc = mysql_next_result(m_mysql);
        if (rc > 0) Fail();
        return rc == 0;
    }

    [[noreturn]] void Fail() {
        unsigned native = mysql_errno(m_mysql);
        if (BreaksSession(native)) m_broken = true;
        ThrowDbError(MySqlErrorCode(native), native, mysql_sqlstate(m_mysql), mysql_error(m_mysql));
    }

    MYSQL* m_mysql;
    bool m_broken = false;
};

}  // namespace

std::uint64_t PackMySqlVersion(unsigned long version) {
    const std::uint64_t major = version / 10000, minor = version / 100 % 100, patch = version % 100;
    return major << 48 | minor << 32 | patch << 16;
}

DbConnectionPtr OpenMySqlConnection(const ZRPAR::Params& connectionParams) {
    MySqlSettings settings;
    ReadMySqlSettings(connectionParams, settings);
    return std::make_shared<MySqlConnection>(ConnectMySql(settings, true));
}

}  // namespace ZRDB

// What a database dump may hold: the statements the suite's dump tool
// writes (and the single-file dumps of its earlier versions held), and
// nothing else. The load tool checks every statement of a dump with these
// rules before it loads anything, and the dump tool checks what it writes
// with the same rules, so a backup never holds what a restore would refuse.
//
// Allowed: CREATE TABLE/VIEW/PROCEDURE/FUNCTION/TRIGGER/EVENT of objects of
// the dump's own database, INSERT ... VALUES with literal values only, the
// session settings a dump sets (character set, time zone, sql_mode, key
// checks, saved in user variables), DROP ... IF EXISTS of its objects,
// LOCK/UNLOCK TABLES and ALTER TABLE ... DISABLE/ENABLE KEYS. Refused among
// others: LOAD DATA/XML, LOAD_FILE, SELECT ... INTO OUTFILE/DUMPFILE,
// GRANT/REVOKE, CREATE/ALTER/DROP/RENAME USER or ROLE, SET PASSWORD/ROLE,
// SET GLOBAL and @@global, USE, any statement on a database other than the
// dump's own (system schemas included), INSTALL/UNINSTALL PLUGIN or SONAME,
// functions from shared libraries, tables of engines that reach files or
// other servers (CONNECT, FEDERATED, SPIDER, CSV, MERGE...) or that name
// their own data or index folder, CREATE TABLE ... SELECT/LIKE, DEFINER
// clauses (objects are created by the loading account), and the command
// client's commands ("\!", system, source, connect...).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dump/sql_lexer.h"

namespace ZRDB {

enum class DumpStatement {
    CreateTable,
    CreateView,
    CreateRoutine,
    CreateTrigger,
    CreateEvent,
    Insert,
    Setting,
    DropObject,
    LockTables,
    UnlockTables,
    SwitchKeys,
};

struct StatementFacts {
    DumpStatement kind = DumpStatement::Setting;
    std::string name;   // the object created, dropped or filled (unquoted)
    std::string table;  // a trigger's table
};

// Which database names a dump may use. A name qualified with `database`
// stays in the dump's own database; qualified with one of `others` or with
// a system schema (always refused) it reaches another.
struct DumpScope {
    std::string database;
    std::vector<std::string> others;
};

// The loading session as far as the rules follow it: how the server reads
// the next statement (sql_mode's quoting and escapes, the client character
// set), the values saved in user variables to restore those settings, and
// the tables no INSERT may reach because a trigger or a view would run.
class DumpSession {
public:
    // `sqlMode`: the sql_mode the loader gives the session before the
    // dump's first statement.
    explicit DumpSession(std::string sqlMode);

    SqlLexMode Mode() const { return m_mode; }
    // Sets the mode an object was created under (a container records it
    // beside the statement).
    void UseSqlMode(const std::string& sqlMode);

private:
    friend class StatementChecker;
    std::string m_sqlMode;
    SqlLexMode m_mode;
    std::string m_charset = "utf8mb4";
    std::vector<std::pair<std::string, std::string>> m_userVariables;
    std::set<std::string> m_noInsert;
};

// Checks one statement (without its delimiter); raises ZRSTD 1184 with the
// reason when the rules do not allow it. Settings update `session`.
StatementFacts CheckDumpStatement(std::string_view sql, DumpSession& session, const DumpScope& scope);

// A CREATE statement without its DEFINER clauses (into `out`, true), so
// the object belongs to the account that loads it; other text stays as it
// is. False, `out` untouched, for a statement with nothing to remove.
bool StripDefiner(std::string_view sql, SqlLexMode mode, std::string& out);

// The sql_mode the loader gives its sessions before a dump's statements:
// no strict mode, so zero dates and the like load as the dump holds them,
// and an explicit zero in an AUTO_INCREMENT column stays zero.
inline constexpr const char* kLoadSqlMode = "NO_AUTO_VALUE_ON_ZERO";

// Whether a character set keeps every byte below 0x80 meaning its ASCII
// character, so the lexer reads statements sent in it as the server does.
bool IsAsciiSafeCharset(std::string_view name);

// A short, printable excerpt of a statement for a refusal message.
std::string StatementExcerpt(std::string_view sql);

}  // namespace ZRDB

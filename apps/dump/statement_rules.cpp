/*
 * Decides whether one statement of a dump may be run, and reports what it does as StatementFacts.
 * CheckDumpStatement builds a StatementChecker per statement, whose lexer reads the text in the
 * session's current mode. An INSERT is parsed as a token stream. Every other statement is buffered
 * whole, passed through ScanAll's statement-wide refusals, then through a parser chosen by its
 * first word. The DumpSession carries state across statements: sql_mode, the client character set,
 * user variables whose values the rules could follow, and the names of views and trigger tables
 * that later INSERTs may not fill, so statements must be checked in file order. StripDefiner
 * separately rewrites a CREATE statement without its DEFINER clauses.
 */
#include "dump/statement_rules.h"

#include <algorithm>
#include <iterator>

#include "std/error.h"
#include "std/ascii.h"

namespace ZRDB {
namespace {

// A qualifier naming one of these schemas is refused in any statement that ScanAll checks,
// ignoring case.
constexpr std::string_view kSystemSchemas[] = {"mysql", "information_schema", "performance_schema", "sys"};

// Words that never appear in what a dump may hold, wherever they stand
// (also inside the bodies of routines, triggers, events and views).
constexpr std::string_view kRefusedWords[] = {
    "GRANT", "REVOKE", "OUTFILE", "DUMPFILE", "LOAD", "LOAD_FILE", "SONAME", "INSTALL", "UNINSTALL", "SHUTDOWN", "GLOBAL"};

// Engines that keep their data in the server's own files; the others reach
// files elsewhere or other servers.
constexpr std::string_view kEngines[] = {"InnoDB", "MyISAM", "Aria", "MEMORY", "HEAP", "ARCHIVE"};

// The session variables a dump sets.
constexpr std::string_view kSettable[] = {"character_set_client", "character_set_results", "character_set_connection",
                                          "collation_connection", "time_zone", "unique_checks", "foreign_key_checks",
                                          "sql_mode", "sql_notes"};

// The character sets SetCharset accepts, compared ignoring case.
constexpr std::string_view kAsciiSafe[] = {"utf8mb4", "utf8mb3", "utf8", "latin1", "ascii", "binary"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

template <typename List>
bool InList(const List& list, std::string_view name) {
    return std::any_of(std::begin(list), std::end(list), [&](std::string_view n) { return SameIgnoringCase(n, name); });
}

}  // namespace

bool IsAsciiSafeCharset(std::string_view name) { return InList(kAsciiSafe, name); }

std::string StatementExcerpt(std::string_view sql) {
    std::string out;
    // Keeps the first 60 bytes and turns each byte below 0x20 into a blank, so a newline cannot
    // break a one-line message; a cut is marked with "...".
    for (char c : sql.substr(0, 60)) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    if (sql.size() > 60) out += "...";
    return out;
}

DumpSession::DumpSession(std::string sqlMode) { UseSqlMode(sqlMode); }

void DumpSession::UseSqlMode(const std::string& sqlMode) {
    // LexModeOf runs first and throws on a refused mode, so a refused value leaves both m_mode and
    // m_sqlMode as they were.
    m_mode = LexModeOf(sqlMode);
    m_sqlMode = sqlMode;
}

// Reads one statement's tokens with one token of lookahead buffer; an
// INSERT is read as a stream, every other statement whole.
class StatementChecker {
public:
    // The lexer keeps its own copy of the session's mode, so a SET sql_mode in this statement
    // changes how later statements are read, not this one.
    StatementChecker(std::string_view sql, DumpSession& session, const DumpScope& scope)
        : m_lexer(sql, session.Mode()), m_session(session), m_scope(scope) {}

    StatementFacts Run() {
        if (!Fill(1)) RefuseStatement("an empty statement");
        // An INSERT skips ScanAll. Its own parser admits only a table name, column names and
        // literals, and ObjectName checks the table's qualifier.
        if (Peek().Is("INSERT")) return Insert();
        SqlToken t;
        while (m_lexer.Next(t) == SqlLexer::Step::Token) m_tokens.push_back(t);
        // ScanAll runs before any parser, so its refusals cover the bodies of routines, triggers,
        // events and views that the CREATE parsers never read.
        ScanAll();
        const SqlToken first = Take();
        if (first.Is("CREATE")) return Create();
        if (first.Is("SET")) return Set();
        if (first.Is("DROP")) return Drop();
        if (first.Is("LOCK")) return Lock();
        if (first.Is("UNLOCK")) {
            ExpectWord("TABLES");
            return End({DumpStatement::UnlockTables, {}, {}});
        }
        if (first.Is("ALTER")) return AlterKeys();
        RefuseStatement("a statement the suite's dump tool does not write (\"" + std::string(first.text) + "\")");
    }

private:
    // Makes sure `count` tokens are buffered; false when the statement has fewer.
    bool Fill(std::size_t count) {
        // m_at never passes m_tokens.size(), so the difference is the count of tokens buffered but
        // not yet taken.
        while (m_tokens.size() - m_at < count) {
            SqlToken t;
            if (m_lexer.Next(t) != SqlLexer::Step::Token) return false;
            m_tokens.push_back(t);
        }
        return true;
    }
    const SqlToken* PeekAt(std::size_t ahead) {
        return Fill(ahead + 1) ? &m_tokens[m_at + ahead] : nullptr;
    }
    const SqlToken& Peek() {
        const SqlToken* t = PeekAt(0);
        if (!t) RefuseStatement("a statement that ends too early");
        return *t;
    }
    SqlToken Take() {
        SqlToken t = Peek();
        ++m_at;
        // A streamed INSERT keeps only what it has not read yet.
        if (m_streaming && m_at == m_tokens.size()) {
            m_tokens.clear();
            m_at = 0;
        }
        return t;
    }
    bool AcceptWord(std::string_view word) {
        const SqlToken* t = PeekAt(0);
        if (!t || !t->Is(word)) return false;
        Take();
        return true;
    }
    bool AcceptSymbol(char c) {
        const SqlToken* t = PeekAt(0);
        if (!t || !t->IsSymbol(c)) return false;
        Take();
        return true;
    }
    void ExpectWord(std::string_view word) {
        if (!AcceptWord(word)) RefuseStatement("\"" + std::string(word) + "\" expected after \"" + Previous() + "\"");
    }
    void ExpectSymbol(char c) {
        if (!AcceptSymbol(c)) RefuseStatement(std::string("\"") + c + "\" expected after \"" + Previous() + "\"");
    }
    std::string Previous() const {
        return m_at > 0 && m_at <= m_tokens.size() ? std::string(m_tokens[m_at - 1].text) : std::string();
    }
    StatementFacts End(StatementFacts facts) {
        // Statements parsed to their end finish here. The CREATE parsers return without it,
        // leaving the rest of the text to ScanAll and, for tables, to Table's own loop.
        if (PeekAt(0)) RefuseStatement("more than one statement, or a clause a dump does not hold, at \"" + std::string(Peek().text) + "\"");
        return facts;
    }

    static bool IsName(const SqlToken& t) { return t.kind == SqlTokenKind::Word || t.kind == SqlTokenKind::QuotedName; }

    // A table or object name: bare, or qualified with the dump's own database.
    std::string ObjectName() {
        const SqlToken first = Take();
        if (!IsName(first)) RefuseStatement("a name expected after \"" + Previous() + "\"");
        if (!AcceptSymbol('.')) return first.Name();
        const SqlToken second = Take();
        if (!IsName(second)) RefuseStatement("a name expected after \"" + std::string(first.text) + ".\"");
        // The qualifier must equal the dump's database exactly, case included, after unquoting.
        // With database "shop", `shop`.`orders` gives "orders", while SHOP.orders is refused, as
        // is any qualifier when the database is empty.
        if (m_scope.database.empty() || first.Name() != m_scope.database)
            RefuseStatement("a statement on the database '" + first.Name() + "', not the dump's own");
        return second.Name();
    }

    // Checks that hold for every token of a statement, bodies included.
    void ScanAll() {
        for (std::size_t i = 0; i < m_tokens.size(); ++i) {
            const SqlToken& t = m_tokens[i];
            // Two tokens of lookahead; they are null near the end, so a DEFINER or SET closing the
            // statement is never read past.
            const SqlToken* next = i + 1 < m_tokens.size() ? &m_tokens[i + 1] : nullptr;
            const SqlToken* after = i + 2 < m_tokens.size() ? &m_tokens[i + 2] : nullptr;
            // substr(0, 9) compares just the "@@global." prefix, so @@GLOBAL.sql_mode is refused
            // while @@session.x and @@x pass here.
            if (t.kind == SqlTokenKind::SystemVariable && SameIgnoringCase(t.text.substr(0, 9), "@@global."))
                RefuseStatement("a server-wide setting (" + std::string(t.text) + ")");
            if (!IsName(t)) continue;
            if (t.kind == SqlTokenKind::Word) {
                if (InList(kRefusedWords, t.text)) RefuseStatement("\"" + std::string(t.text) + "\", which a dump never holds");
                if (t.Is("DEFINER") && next && next->IsSymbol('='))
                    RefuseStatement("a DEFINER clause (objects belong to the account that loads them)");
                const bool account = next && (next->Is("USER") || next->Is("ROLE"));
                if (account && (t.Is("CREATE") || t.Is("ALTER") || t.Is("DROP") || t.Is("RENAME")))
                    RefuseStatement("a statement on accounts (" + std::string(t.text) + " " + std::string(next->text) + ")");
                if (t.Is("SET") && next && (next->Is("PASSWORD") || next->Is("ROLE") || (next->Is("DEFAULT") && after && after->Is("ROLE"))))
                    RefuseStatement("a statement on accounts (SET " + std::string(next->text) + ")");
            }
            // The head of a qualified name ("db.table", "db.table.column").
            const bool head = next && next->IsSymbol('.') && after && IsName(*after) && !(i > 0 && m_tokens[i - 1].IsSymbol('.'));
            if (!head) continue;
            const std::string qualifier = t.Name();
            // Here a qualifier is refused only when it names a system schema or one of the scope's
            // other databases; ObjectName's stricter match applies only to names the parsers read.
            const bool other = InList(kSystemSchemas, qualifier) ||
                               std::any_of(m_scope.others.begin(), m_scope.others.end(),
                                           [&](const std::string& db) { return SameIgnoringCase(db, qualifier); });
            if (other) RefuseStatement("a reference to the database '" + qualifier + "', not the dump's own");
        }
    }

    StatementFacts Create() {
        // ALGORITHM = x and SQL SECURITY x may come before VIEW; their values are taken unchecked.
        // A DEFINER = there was already refused by ScanAll.
        if (AcceptWord("ALGORITHM")) {
            ExpectSymbol('=');
            Take();
        }
        if (AcceptWord("SQL")) {
            ExpectWord("SECURITY");
            Take();
        }
        // Any form not listed, such as CREATE OR REPLACE or CREATE DATABASE, reaches the refusal
        // below.
        if (AcceptWord("VIEW")) return Named(DumpStatement::CreateView);
        if (AcceptWord("TABLE")) return Table();
        if (AcceptWord("TRIGGER")) return Trigger();
        if (AcceptWord("PROCEDURE")) return Named(DumpStatement::CreateRoutine);
        if (AcceptWord("AGGREGATE")) ExpectWord("FUNCTION");
        else if (!AcceptWord("FUNCTION")) {
            if (AcceptWord("EVENT")) return Named(DumpStatement::CreateEvent);
            RefuseStatement("CREATE " + std::string(PeekAt(0) ? Peek().text : "") +
                            ": a dump creates only tables, views, routines, triggers and events");
        }
        return Named(DumpStatement::CreateRoutine);
    }

    StatementFacts Named(DumpStatement kind) {
        StatementFacts facts{kind, ObjectName(), {}};
        // A view's name is remembered, so that Insert refuses later rows for that name.
        if (kind == DumpStatement::CreateView) m_session.m_noInsert.insert(facts.name);
        return facts;
    }

    StatementFacts Trigger() {
        StatementFacts facts{DumpStatement::CreateTrigger, ObjectName(), {}};
        if (!AcceptWord("BEFORE")) ExpectWord("AFTER");
        if (!AcceptWord("INSERT") && !AcceptWord("UPDATE")) ExpectWord("DELETE");
        ExpectWord("ON");
        facts.table = ObjectName();
        // From here on, Insert refuses rows for the table the trigger is on, so a dump's rows must
        // come before its triggers.
        m_session.m_noInsert.insert(facts.table);
        return facts;
    }

    StatementFacts Table() {
        StatementFacts facts{DumpStatement::CreateTable, ObjectName(), {}};
        // depth tells table-level clauses from words inside parentheses. CREATE TABLE t LIKE u is
        // refused, while CHECK (a LIKE 'x') inside the column list passes.
        int depth = 0;
        while (PeekAt(0)) {
            const SqlToken t = Take();
            if (t.IsSymbol('(')) ++depth;
            else if (t.IsSymbol(')')) --depth;
            if (t.kind != SqlTokenKind::Word) continue;
            if (depth == 0 && (t.Is("SELECT") || t.Is("LIKE") || t.Is("AS") || t.Is("UNION") || t.Is("IGNORE") || t.Is("REPLACE")))
                RefuseStatement("a table made from another table or a query (CREATE TABLE ... " + std::string(t.text) + ")");
            // DIRECTORY and CONNECTION are refused at any depth.
            if (t.Is("DIRECTORY")) RefuseStatement("a table that names its own data or index folder");
            if (t.Is("CONNECTION")) RefuseStatement("a table that connects to another server");
            if (t.Is("ENGINE") || t.Is("STORAGE")) {
                // STORAGE without ENGINE after it is left alone.
                if (t.Is("STORAGE") && !AcceptWord("ENGINE")) continue;
                AcceptSymbol('=');
                // The "=" is optional, so ENGINE=InnoDB and ENGINE InnoDB are both checked, and
                // engine=innodb passes because names compare ignoring case.
                const SqlToken engine = Take();
                if (!InList(kEngines, engine.Name()))
                    RefuseStatement("a table of the engine " + engine.Name() + " (only InnoDB, MyISAM, Aria, MEMORY and ARCHIVE)");
            }
            // A foreign key's target goes through ObjectName, so it may point only into the dump's
            // own database.
            if (t.Is("REFERENCES")) ObjectName();
        }
        return facts;
    }

    StatementFacts Drop() {
        StatementFacts facts{DumpStatement::DropObject, {}, {}};
        const SqlToken what = Take();
        // Only DROP TABLE and DROP VIEW take a comma list; facts.name keeps the list's last name.
        const bool list = what.Is("TABLE") || what.Is("VIEW");
        if (!list && !what.Is("TRIGGER") && !what.Is("PROCEDURE") && !what.Is("FUNCTION") && !what.Is("EVENT"))
            RefuseStatement("DROP " + std::string(what.text) + ": a dump drops only its own tables, views, routines, triggers and events");
        if (AcceptWord("IF")) ExpectWord("EXISTS");
        do facts.name = ObjectName();
        while (list && AcceptSymbol(','));
        return End(facts);
    }

    StatementFacts Lock() {
        // Each entry needs READ [LOCAL] or [LOW_PRIORITY] WRITE, and facts.name ends as the last
        // table locked.
        if (!AcceptWord("TABLES")) ExpectWord("TABLE");
        StatementFacts facts{DumpStatement::LockTables, {}, {}};
        do {
            facts.name = ObjectName();
            if (AcceptWord("READ")) AcceptWord("LOCAL");
            else {
                AcceptWord("LOW_PRIORITY");
                ExpectWord("WRITE");
            }
        } while (AcceptSymbol(','));
        return End(facts);
    }

    StatementFacts AlterKeys() {
        ExpectWord("TABLE");
        StatementFacts facts{DumpStatement::SwitchKeys, ObjectName(), {}};
        // Only ALTER TABLE name DISABLE KEYS or ENABLE KEYS passes; any other ALTER fails at the
        // first word that differs.
        if (!AcceptWord("DISABLE")) ExpectWord("ENABLE");
        ExpectWord("KEYS");
        return End(facts);
    }

    // The value a setting's right-hand side stands for, where the rules
    // follow it ("" for a value they do not follow).
    std::string ValueOf(const SqlToken& t, bool* known) {
        *known = true;
        // Words, quoted names and numbers stand for their own text, so SET unique_checks = 0 gives
        // "0". A variable is known only when the session holds its value.
        switch (t.kind) {
            case SqlTokenKind::String: return t.StringValue(m_session.m_mode);
            case SqlTokenKind::Word:
            case SqlTokenKind::QuotedName:
            case SqlTokenKind::Number: return t.Name();
            case SqlTokenKind::UserVariable: {
                // Looked up by lowered name. After SET @OLD_SQL_MODE=@@SQL_MODE, a later SET
                // SQL_MODE=@old_sql_mode gets back the mode current at the first statement.
                const std::string name = ZRSTD::AsciiLower(t.Name());
                for (const auto& [n, v] : m_session.m_userVariables)
                    if (n == name) return v;
                break;
            }
            case SqlTokenKind::SystemVariable: {
                std::string name = ZRSTD::AsciiLower(t.Name());
                // session. and local. name the same session variable, so @@session.sql_mode reads
                // like @@sql_mode. Only sql_mode and character_set_client are followed.
                for (const char* scope : {"session.", "local."})
                    if (name.starts_with(scope)) name.erase(0, std::string_view(scope).size());
                if (name == "sql_mode") return m_session.m_sqlMode;
                if (name == "character_set_client") return m_session.m_charset;
                break;
            }
            // Hex literals and symbols are refused as values, so a signed number such as -1 cannot
            // be set.
            default: RefuseStatement("a setting to \"" + std::string(t.text) + "\"");
        }
        *known = false;
        return {};
    }

    void SetCharset(const std::string& charset, bool known) {
        // An unfollowed value is refused too, so the session's client character set stays known.
        if (!known || !IsAsciiSafeCharset(charset))
            RefuseStatement("the client character set '" + charset + "' (only utf8mb4, utf8mb3, latin1, ascii and binary)");
        m_session.m_charset = ZRSTD::AsciiLower(charset);
    }

    StatementFacts Set() {
        // One pass per comma-separated assignment. continue jumps to the AcceptSymbol(',') test,
        // so SET NAMES utf8mb4, @a = 1 is one statement.
        do {
            bool known = false;
            if (AcceptWord("NAMES")) {
                const std::string charset = ValueOf(Take(), &known);
                SetCharset(charset, known);
                // The collation is taken unchecked.
                if (AcceptWord("COLLATE")) Take();
                continue;
            }
            if (AcceptWord("CHARACTER")) {
                ExpectWord("SET");
                const std::string charset = ValueOf(Take(), &known);
                SetCharset(charset, known);
                continue;
            }
            // The target is @user, @@[session.|local.]name, SESSION or LOCAL followed by a name,
            // or a bare name; anything else leaves name empty and is refused.
            const SqlToken target = Take();
            std::string name;
            bool user = false;
            if (target.kind == SqlTokenKind::UserVariable) {
                user = true;
                name = ZRSTD::AsciiLower(target.Name());
            } else if (target.kind == SqlTokenKind::SystemVariable) {
                name = ZRSTD::AsciiLower(target.Name());
                for (const char* scope : {"session.", "local."})
                    if (name.starts_with(scope)) name.erase(0, std::string_view(scope).size());
            } else if (target.Is("SESSION") || target.Is("LOCAL")) {
                name = ZRSTD::AsciiLower(Take().Name());
            } else if (target.kind == SqlTokenKind::Word) {
                name = ZRSTD::AsciiLower(target.Name());
            }
            // Server variables must be in kSettable; GLOBAL, as a word or an @@global. prefix, was
            // already refused by ScanAll.
            if (name.empty() || (!user && !InList(kSettable, name)))
                RefuseStatement("a setting a dump does not make (SET " + std::string(target.text) + ")");
            // Only "=" assigns; ":=" lexes as ":" and "=" and is refused here.
            ExpectSymbol('=');
            const std::string value = ValueOf(Take(), &known);
            if (user) {
                auto& vars = m_session.m_userVariables;
                // The old value goes first and the new one is stored only when known, so copying
                // an unknown value makes the variable unknown rather than stale.
                vars.erase(std::remove_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; }), vars.end());
                if (known) vars.emplace_back(name, value);
            } else if (name == "sql_mode") {
                // The value must be followed, and UseSqlMode refuses modes the lexer cannot read,
                // so the session's mode matches how the following text is read.
                if (!known) RefuseStatement("a sql_mode the load tool cannot follow");
                m_session.UseSqlMode(value);
            } else if (name == "character_set_client") {
                SetCharset(value, known);
            }
        } while (AcceptSymbol(','));
        return End({DumpStatement::Setting, {}, {}});
    }

    StatementFacts Insert() {
        // Set before the first Take, so tokens are dropped as they are consumed from the very
        // start.
        m_streaming = true;
        Take();
        ExpectWord("INTO");
        StatementFacts facts{DumpStatement::Insert, ObjectName(), {}};
        if (m_session.m_noInsert.count(facts.name))
            RefuseStatement("rows for '" + facts.name + "' after a trigger or view of that name was created");
        if (AcceptSymbol('(')) {
            do
                if (!IsName(Take())) RefuseStatement("a column name expected in the INSERT's column list");
            while (AcceptSymbol(','));
            ExpectSymbol(')');
        }
        ExpectWord("VALUES");
        // Rows are parenthesized lists of literals, separated by commas. End then refuses anything
        // after the last row, such as ON DUPLICATE KEY UPDATE.
        do {
            ExpectSymbol('(');
            do Literal();
            while (AcceptSymbol(','));
            ExpectSymbol(')');
        } while (AcceptSymbol(','));
        return End(facts);
    }

    void Literal() {
        const SqlToken t = Take();
        switch (t.kind) {
            case SqlTokenKind::Number:
            case SqlTokenKind::String:
            case SqlTokenKind::HexOrBits: return;
            case SqlTokenKind::Symbol:
                // A sign is its own Symbol token, so -5 arrives as "-" then "5"; a sign is
                // accepted only directly before a Number.
                if ((t.IsSymbol('-') || t.IsSymbol('+')) && PeekAt(0) && Peek().kind == SqlTokenKind::Number) {
                    Take();
                    return;
                }
                break;
            case SqlTokenKind::Word:
                if (t.Is("NULL")) return;
                // A character set introducer: _binary'...', _utf8mb4 0x...
                if (t.text.size() > 1 && t.text[0] == '_' && PeekAt(0) &&
                    (Peek().kind == SqlTokenKind::String || Peek().kind == SqlTokenKind::HexOrBits)) {
                    Take();
                    return;
                }
                break;
            default: break;
        }
        RefuseStatement("a row value that is not a literal (\"" + StatementExcerpt(t.text) + "\")");
    }

    SqlLexer m_lexer;
    DumpSession& m_session;
    const DumpScope& m_scope;
    std::vector<SqlToken> m_tokens;
    std::size_t m_at = 0;
    bool m_streaming = false;
};

StatementFacts CheckDumpStatement(std::string_view sql, DumpSession& session, const DumpScope& scope) {
    // A fresh checker per statement; only the session outlives it.
    return StatementChecker(sql, session, scope).Run();
}

bool StripDefiner(std::string_view sql, SqlLexMode mode, std::string& out) {
    SqlLexer lexer(sql, mode);
    std::vector<SqlToken> tokens;
    SqlToken t;
    // Only a statement whose first token is CREATE is rewritten; false leaves out untouched.
    if (lexer.Next(t) != SqlLexer::Step::Token || !t.Is("CREATE")) return false;
    do tokens.push_back(t);
    while (lexer.Next(t) == SqlLexer::Step::Token);
    std::string result;
    std::size_t copied = 0;
    for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
        if (!tokens[i].Is("DEFINER") || !tokens[i + 1].IsSymbol('=')) continue;
        // The account: CURRENT_USER[()], or a user with an optional @host.
        std::size_t last = i + 2;
        const bool more = last + 1 < tokens.size();
        if (tokens[last].Is("CURRENT_USER")) {
            if (last + 2 < tokens.size() && tokens[last + 1].IsSymbol('(') && tokens[last + 2].IsSymbol(')')) last += 2;
        } else if (more && tokens[last + 1].kind == SqlTokenKind::UserVariable) {
            last += 1;
        } else if (more && tokens[last + 1].IsSymbol('@') && last + 2 < tokens.size()) {
            last += 2;
        }
        // The text from the last copy point up to DEFINER is kept and the clause is skipped, with
        // the blanks around it. CREATE DEFINER=`u`@`h` PROCEDURE p() becomes "CREATE  PROCEDURE
        // p()" with two blanks.
        result.append(sql.substr(copied, tokens[i].offset - copied));
        copied = tokens[last].offset + tokens[last].text.size();
        i = last;
    }
    // A removed clause always ends after the leading CREATE, so copied is 0 only when none was
    // found.
    if (copied == 0) return false;
    result.append(sql.substr(copied));
    out = std::move(result);
    return true;
}

}  // namespace ZRDB

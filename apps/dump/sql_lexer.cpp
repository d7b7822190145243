#include "dump/sql_lexer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "std/error.h"

namespace ZRDB {
namespace {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Characters of a bare name: MariaDB also takes every byte of a multi-byte
// UTF-8 character.
bool IsWordChar(unsigned char c) {
    // Any byte from 0x80 up counts, so the bytes of a UTF-8 letter never split a name; whether
    // they form valid UTF-8 is not checked.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '$' || c >= 0x80;
}
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper folds ASCII letters only, so bytes of multi-byte characters must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// The text between a pair of quotes with doubled quotes undone.
std::string Unquote(std::string_view quoted) {
    const char q = quoted.front();
    std::string out;
    // Runs from the byte after the opening quote to the one before the closing quote. A quote byte
    // inside must open a doubled pair, so its twin is skipped: `a``b` gives a`b. front() needs a
    // non-empty token.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        out += quoted[i];
        if (quoted[i] == q) ++i;
    }
    return out;
}

}  // namespace

void RefuseStatement(const std::string& why) { ZRSTD::ThrowGeneral(why); }

bool SqlToken::Is(std::string_view word) const {
    // Only bare Word tokens match, so a quoted `GRANT` never equals GRANT.
    return kind == SqlTokenKind::Word && EqualsIgnoringCase(text, word);
}

std::string SqlToken::Name() const {
    // Drops "@@" or "@" first, so @`my var` and @'my var' both give my var, and @@session.sql_mode
    // gives session.sql_mode. A Word or Number comes back as written.
    std::string_view t = text;
    if (kind == SqlTokenKind::SystemVariable) t.remove_prefix(2);
    else if (kind == SqlTokenKind::UserVariable) t.remove_prefix(1);
    if (!t.empty() && (t.front() == '`' || t.front() == '"' || t.front() == '\'')) return Unquote(t);
    return std::string(t);
}

std::string SqlToken::StringValue(SqlLexMode mode) const {
    std::string_view t = text;
    // The N of N'...' goes first, so that front() is the quote character.
    if (!t.empty() && (t.front() == 'N' || t.front() == 'n')) t.remove_prefix(1);
    const char q = t.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        char c = t[i];
        // With NO_BACKSLASH_ESCAPES a backslash is copied like any byte. Otherwise, for text
        // ScanQuoted read in the same mode, the byte at ++i is never the closing quote, because
        // the scan passed it together with its backslash.
        if (c == '\\' && !mode.noBackslashEscapes) {
            c = t[++i];
            switch (c) {
                case '0': out += '\0'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'b': out += '\b'; break;
                case 'Z': out += '\x1A'; break;
                // "\%" and "\_" keep their backslash (they mean something in LIKE).
                case '%':
                case '_': out += '\\'; out += c; break;
                default: out += c;
            }
            continue;
        }
        out += c;
        // A quote inside must open a doubled pair, and its second quote is skipped: 'it''s' gives
        // it's.
        if (c == q) ++i;
    }
    return out;
}

SqlLexer::SqlLexer(std::string_view text, SqlLexMode mode, bool complete)
    : m_text(text), m_mode(mode), m_complete(complete) {}

void SqlLexer::Refuse(std::string_view what) const {
    RefuseStatement(std::string(what) + " at byte " + std::to_string(m_pos) + " of the statement");
}

bool SqlLexer::SkipToLineEnd() {
    // Without a newline, the comment may run on into text not yet appended, so incomplete text
    // consumes nothing; complete text ends inside the comment.
    const void* nl = std::memchr(m_text.data() + m_pos, '\n', m_text.size() - m_pos);
    if (!nl) {
        if (!m_complete) return false;
        m_pos = m_text.size();
        return true;
    }
    m_pos = static_cast<std::size_t>(static_cast<const char*>(nl) - m_text.data()) + 1;
    return true;
}

bool SqlLexer::SkipBlockComment() {
    // m_pos is on "/*"; comments do not nest.
    const std::size_t end = m_text.find("*/", m_pos + 2);
    if (end == std::string_view::npos) {
        if (!m_complete) return false;
        Refuse("an unterminated comment");
    }
    m_pos = end + 2;
    return true;
}

bool SqlLexer::SkipSpace(bool intoExecutable) {
    for (;;) {
        while (m_pos < m_text.size() && IsBlank(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
        // Only blanks remained. With complete text this is the end, and Next sees m_pos at the
        // size; otherwise more text may follow.
        if (m_pos >= m_text.size()) return m_complete;
        const std::size_t start = m_pos;
        const char c = m_text[m_pos];
        const std::size_t left = m_text.size() - m_pos;
        if (c == '#') {
            // Each failing comment case puts m_pos back at the comment's start, so the whole
            // comment is scanned again once text is appended.
            if (!SkipToLineEnd()) return m_pos = start, false;
            continue;
        }
        if (c == '-') {
            // "--" starts a comment only when a blank or a control character follows.
            if (left < 3 && !m_complete) return false;
            if (left >= 2 && m_text[m_pos + 1] == '-' &&
                (left == 2 || static_cast<unsigned char>(m_text[m_pos + 2]) <= ' ')) {
                if (!SkipToLineEnd()) return m_pos = start, false;
                continue;
            }
            return true;
        }
        if (c == '*' && m_inExecutable) {
            if (left < 2 && !m_complete) return false;
            if (left >= 2 && m_text[m_pos + 1] == '/') {
                m_pos += 2;
                m_inExecutable = false;
                continue;
            }
            return true;
        }
        if (c == '/') {
            if (left < 4 && !m_complete) return false;
            if (left >= 2 && m_text[m_pos + 1] == '*') {
                const char third = left >= 3 ? m_text[m_pos + 2] : '\0';
                const bool executable = third == '!' || ((third == 'M' || third == 'm') && left >= 4 && m_text[m_pos + 3] == '!');
                if (executable) {
                    if (!intoExecutable) return true;
                    if (!OpenExecutableComment()) return m_pos = start, false;
                    continue;
                }
                if (m_inExecutable) Refuse("a comment inside an executable comment");
                if (!SkipBlockComment()) return m_pos = start, false;
                continue;
            }
        }
        return true;
    }
}

bool SqlLexer::OpenExecutableComment() {
    // m_pos is on "/*!" or "/*M!". The server skips a version of five or
    // six digits; this lexer reads everything after it as code, whatever
    // the version, so it never lets through what a newer server would run.
    if (m_inExecutable) Refuse("an executable comment inside an executable comment");
    std::size_t p = m_pos + (m_text[m_pos + 2] == '!' ? 3 : 4);
    std::size_t digits = 0;
    while (p + digits < m_text.size() && IsDigit(static_cast<unsigned char>(m_text[p + digits])) && digits < 6) ++digits;
    // Digits reaching the end of incomplete text may be a version still cut short, so the comment
    // is not entered yet.
    if (p + digits >= m_text.size() && !m_complete) return false;
    if (digits >= 5) p += digits;
    m_pos = p;
    m_inExecutable = true;
    return true;
}

bool SqlLexer::ScanQuoted(char quote, bool escapes) {
    // m_pos is on the opening quote.
    std::size_t p = m_pos + 1;
    const std::size_t n = m_text.size();
    for (;;) {
        while (p < n && m_text[p] != quote && !(escapes && m_text[p] == '\\')) ++p;
        if (p >= n) break;
        if (m_text[p] == '\\') {
            // A backslash and the byte after it are passed together, so \' never ends the string.
            // If this jumps past the end, the string counts as unterminated.
            p += 2;
            continue;
        }
        // A doubled quote stays inside.
        if (p + 1 < n && m_text[p + 1] == quote) {
            p += 2;
            continue;
        }
        // A quote on the last byte of incomplete text may still be the first of a doubled pair, so
        // the end waits for more text.
        if (p + 1 >= n && !m_complete) return false;
        m_pos = p + 1;
        return true;
    }
    if (!m_complete) return false;
    Refuse(quote == '`' ? "an unterminated quoted name" : "an unterminated string");
}

bool SqlLexer::ScanWord() {
    std::size_t p = m_pos;
    while (p < m_text.size() && IsWordChar(static_cast<unsigned char>(m_text[p]))) ++p;
    if (p >= m_text.size() && !m_complete) return false;
    m_pos = p;
    return true;
}

bool SqlLexer::ScanVariable(SqlToken& token) {
    // m_pos is on "@".
    std::size_t p = m_pos + 1;
    const std::size_t n = m_text.size();
    // A lone "@" at the end of complete text becomes a Symbol token.
    if (p >= n) {
        if (!m_complete) return false;
        token.kind = SqlTokenKind::Symbol;
        m_pos = p;
        return true;
    }
    if (m_text[p] == '@') {
        ++p;
        while (p < n && (IsWordChar(static_cast<unsigned char>(m_text[p])) || m_text[p] == '.')) ++p;
        if (p >= n && !m_complete) return false;
        if (p == m_pos + 2) Refuse("a system variable without a name");
        token.kind = SqlTokenKind::SystemVariable;
        m_pos = p;
        return true;
    }
    const char c = m_text[p];
    if (c == '\'' || c == '"' || c == '`') {
        m_pos = p;
        // On NeedMore, m_pos goes back to the "@" so the whole variable is scanned again.
        if (!ScanQuoted(c, c != '`')) return m_pos = p - 1, false;
        token.kind = SqlTokenKind::UserVariable;
        return true;
    }
    if (IsWordChar(static_cast<unsigned char>(c)) || c == '.') {
        while (p < n && (IsWordChar(static_cast<unsigned char>(m_text[p])) || m_text[p] == '.')) ++p;
        if (p >= n && !m_complete) return false;
        token.kind = SqlTokenKind::UserVariable;
        m_pos = p;
        return true;
    }
    // An "@" followed by anything else, such as a blank or "%", is a one-byte Symbol; StripDefiner
    // accepts this form inside an account.
    token.kind = SqlTokenKind::Symbol;
    m_pos = p;
    return true;
}

bool SqlLexer::ScanNumberOrWord() {
    // A number, or a name that begins with digits ("1st"), or 0x.../0b...
    const std::size_t start = m_pos;
    std::size_t p = m_pos;
    const std::size_t n = m_text.size();
    auto digitsFrom = [&](std::size_t q) {
        while (q < n && IsDigit(static_cast<unsigned char>(m_text[q]))) ++q;
        return q;
    };
    p = digitsFrom(p);
    if (p < n && m_text[p] == '.') p = digitsFrom(p + 1);
    // An exponent counts only when a digit follows the "e" and its optional sign. In "1ea", p
    // stops at the "e", and the check below rescans "1ea" as one word.
    if (p < n && (m_text[p] == 'e' || m_text[p] == 'E')) {
        std::size_t q = p + 1;
        if (q < n && (m_text[q] == '+' || m_text[q] == '-')) ++q;
        if (q < n && IsDigit(static_cast<unsigned char>(m_text[q]))) p = digitsFrom(q);
    }
    // Hex and bit literals come this way too: in "0x1F" the "x" stops the digits, so the run is
    // read as a word and Next marks it HexOrBits.
    if (p < n && IsWordChar(static_cast<unsigned char>(m_text[p]))) {
        // Not a number after all: the whole run is one word.
        m_pos = start;
        return ScanWord();
    }
    if (p >= n && !m_complete) return false;
    m_pos = p;
    return true;
}

SqlLexer::Step SqlLexer::Next(SqlToken& token) {
    // What SkipSpace passed stays passed: it never stops inside a comment.
    if (!SkipSpace()) return Step::NeedMore;
    // An executable comment still open when the text ends is refused.
    if (m_pos >= m_text.size()) {
        if (m_inExecutable) Refuse("an unterminated executable comment");
        return Step::End;
    }
    const std::size_t start = m_pos;
    const unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
    const std::size_t left = m_text.size() - m_pos;
    // Cleared first, so that no kind or text from the previous call survives a path that sets only
    // some fields.
    token = SqlToken{};
    token.offset = start;
    bool done = true;
    // A single quote always opens a string. A double quote does too unless ANSI_QUOTES is set, in
    // which case it falls to the quoted-name branch.
    if (c == '\'' || (c == '"' && !m_mode.ansiQuotes)) {
        token.kind = SqlTokenKind::String;
        done = ScanQuoted(static_cast<char>(c), !m_mode.noBackslashEscapes);
    } else if (c == '`' || c == '"') {
        token.kind = SqlTokenKind::QuotedName;
        done = ScanQuoted(static_cast<char>(c), false);
    } else if (c == '@') {
        done = ScanVariable(token);
    } else if (IsDigit(c) || (c == '.' && left >= 2 && IsDigit(static_cast<unsigned char>(m_text[m_pos + 1])))) {
        token.kind = SqlTokenKind::Number;
        done = ScanNumberOrWord();
        if (done && m_pos == start) {
            // ".5x": not a number, so the point stands alone.
            token.kind = SqlTokenKind::Symbol;
            m_pos = start + 1;
        } else if (done) {
            const std::string_view t = m_text.substr(start, m_pos - start);
            // Three or more bytes starting with lowercase "0x" or "0b" make HexOrBits. "0x" alone
            // and "1st" become Word, and "1.5e3" stays a Number because it holds only number
            // characters.
            const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'b');
            if (hex) token.kind = SqlTokenKind::HexOrBits;
            else if (t.find_first_not_of("0123456789.eE+-") != std::string_view::npos) token.kind = SqlTokenKind::Word;
        }
    } else if (IsWordChar(c)) {
        token.kind = SqlTokenKind::Word;
        done = ScanWord();
        // X'..', B'..' and N'..' are literals, not a word and a string.
        if (done && m_pos - start == 1 && m_pos < m_text.size() && m_text[m_pos] == '\'') {
            const char u = Upper(static_cast<char>(c));
            if (u == 'X' || u == 'B' || u == 'N') {
                token.kind = u == 'N' ? SqlTokenKind::String : SqlTokenKind::HexOrBits;
                // Only N'..' takes backslash escapes; X and B literals are scanned without them. A
                // cut-off literal leaves m_pos on the letter so it is read again whole.
                done = ScanQuoted('\'', u == 'N' && !m_mode.noBackslashEscapes);
                if (!done) m_pos = start;
            }
        }
    } else if (c == '\\') {
        Refuse("a backslash outside a string (a command of the command-line client)");
    } else if (c < 0x20 || c == 0x7F) {
        Refuse("a control character outside a string");
    } else {
        // Every other byte is a one-byte Symbol, so "<=" comes as two tokens.
        token.kind = SqlTokenKind::Symbol;
        m_pos += 1;
    }
    // A scanner that ran out of text leaves the lexer at the token's start, which is where lexing
    // resumes after Reset.
    if (!done) return m_pos = start, Step::NeedMore;
    token.text = m_text.substr(start, m_pos - start);
    return Step::Token;
}

SqlLexMode LexModeOf(std::string_view sqlMode) {
    // Every mode MariaDB knows; the combined ones that imply ANSI_QUOTES.
    static constexpr std::string_view kPlain[] = {
        "REAL_AS_FLOAT", "PIPES_AS_CONCAT", "IGNORE_SPACE", "IGNORE_BAD_TABLE_OPTIONS", "ONLY_FULL_GROUP_BY",
        "NO_UNSIGNED_SUBTRACTION", "NO_DIR_IN_CREATE", "NO_KEY_OPTIONS", "NO_TABLE_OPTIONS", "NO_FIELD_OPTIONS",
        "MYSQL323", "MYSQL40", "NO_AUTO_VALUE_ON_ZERO", "STRICT_TRANS_TABLES", "STRICT_ALL_TABLES", "NO_ZERO_IN_DATE",
        "NO_ZERO_DATE", "ALLOW_INVALID_DATES", "ERROR_FOR_DIVISION_BY_ZERO", "TRADITIONAL", "NO_AUTO_CREATE_USER",
        "HIGH_NOT_PRECEDENCE", "NO_ENGINE_SUBSTITUTION", "PAD_CHAR_TO_FULL_LENGTH", "EMPTY_STRING_IS_NULL",
        "SIMULTANEOUS_ASSIGNMENT", "TIME_ROUND_FRACTIONAL"};
    static constexpr std::string_view kQuoting[] = {"ANSI", "POSTGRESQL", "DB2", "MAXDB"};
    SqlLexMode mode;
    std::size_t from = 0;
    // Splits on commas, including the piece after the last comma. Empty pieces, from "" or "A,,B",
    // are skipped, so an empty sql_mode gives the default mode.
    while (from <= sqlMode.size()) {
        std::size_t comma = sqlMode.find(',', from);
        if (comma == std::string_view::npos) comma = sqlMode.size();
        const std::string_view name = sqlMode.substr(from, comma - from);
        from = comma + 1;
        if (name.empty()) continue;
        auto is = [&](std::string_view n) { return EqualsIgnoringCase(name, n); };
        // Names compare ignoring ASCII case. ANSI, POSTGRESQL, DB2 and MAXDB set ansiQuotes as
        // ANSI_QUOTES does, so "STRICT_TRANS_TABLES,ansi" gives ansiQuotes true and
        // noBackslashEscapes false.
        if (is("ANSI_QUOTES")) mode.ansiQuotes = true;
        else if (is("NO_BACKSLASH_ESCAPES")) mode.noBackslashEscapes = true;
        else if (std::any_of(std::begin(kQuoting), std::end(kQuoting), is)) mode.ansiQuotes = true;
        else if (std::none_of(std::begin(kPlain), std::end(kPlain), is))
            RefuseStatement("the sql_mode '" + std::string(sqlMode) + "' holds '" + std::string(name) +
                            "', which changes how statements are read beyond what the load tool follows");
    }
    return mode;
}

}  // namespace ZRDB

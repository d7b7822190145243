// The lexical rules of MariaDB's SQL, as far as a dump's statements need
// them: where strings, quoted names and comments begin and end, and which
// comments the server runs as code ("/*!50003 ... */", "/*M!100100 ... */").
// The load tool splits a dump into statements and checks each one with this
// lexer only, so the splitter and the checks never disagree on what is code.
//
// Text the server would read in a way this lexer cannot follow is refused:
// an unterminated string, name or comment, a comment inside an executable
// comment, a backslash or a control character outside strings (the command
// client's escapes such as "\!").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ZRDB {

// The parts of the session's sql_mode that change how text is read.
struct SqlLexMode {
    bool ansiQuotes = false;          // "..." is a name, not a string
    bool noBackslashEscapes = false;  // a backslash in a string is an ordinary character
};

enum class SqlTokenKind : std::uint8_t {
    Word,            // a keyword or a bare name (also a name that starts with digits)
    QuotedName,      // `name` (or "name" with ANSI_QUOTES)
    String,          // 'text', "text", N'text'
    Number,          // 12, 1.5e3, .5 (a sign is a symbol of its own)
    HexOrBits,       // 0x1F, X'1F', 0b101, B'101'
    UserVariable,    // @name, @'name', @`name`
    SystemVariable,  // @@name, @@session.name, @@global.name
    Symbol,          // one punctuation character
};

struct SqlToken {
    SqlTokenKind kind = SqlTokenKind::Symbol;
    std::string_view text;  // as written
    std::size_t offset = 0; // of its first character in the lexer's text

    // A bare word equal to `word` (upper case), ignoring case.
    bool Is(std::string_view word) const;
    bool IsSymbol(char c) const { return kind == SqlTokenKind::Symbol && text.size() == 1 && text[0] == c; }
    // The name a Word, QuotedName or variable stands for (quotes removed,
    // doubled quotes undone; a variable's "@" or "@@" dropped).
    std::string Name() const;
    // The characters of a String token (escapes undone as the mode reads them).
    std::string StringValue(SqlLexMode mode) const;
};

class SqlLexer {
public:
    enum class Step : std::uint8_t { Token, End, NeedMore };

    // `complete`: the text is all there is. When it is not, a token cut by
    // the end of the text gives NeedMore, so a caller reading a file can
    // append and go on from the same position.
    SqlLexer(std::string_view text, SqlLexMode mode, bool complete = true);

    // Skips blanks and comments (not executable ones), then reads one token.
    // Malformed text raises a refusal (ZRSTD 1184) saying what is wrong.
    Step Next(SqlToken& token);
    // Skips blanks and comments only; false when that needs more text.
    // Executable comments are entered and left too unless `intoExecutable`
    // is false: then it stops where one begins, as where a statement does.
    bool SkipSpace(bool intoExecutable = true);

    // Lets a caller that appended to its buffer continue on the new text.
    void Reset(std::string_view text, bool complete) {
        m_text = text;
        m_complete = complete;
    }
    std::size_t Position() const { return m_pos; }
    void SetPosition(std::size_t pos) { m_pos = pos; }
    bool InExecutableComment() const { return m_inExecutable; }

private:
    // Each returns false when the text ends before the construct does.
    bool SkipToLineEnd();
    bool SkipBlockComment();
    bool ScanQuoted(char quote, bool escapes);
    bool ScanWord();
    bool ScanNumberOrWord();
    bool ScanVariable(SqlToken& token);
    bool OpenExecutableComment();
    [[noreturn]] void Refuse(std::string_view what) const;

    std::string_view m_text;
    SqlLexMode m_mode;
    bool m_complete;
    std::size_t m_pos = 0;
    bool m_inExecutable = false;
};

// The sql_mode flags that matter to the lexer, from a sql_mode value. Modes
// that change the grammar beyond what the lexer follows (ORACLE, MSSQL) and
// names it does not know raise a refusal.
SqlLexMode LexModeOf(std::string_view sqlMode);

// Raises the refusal error (ZRSTD 1184) used for text the load does not run.
[[noreturn]] void RefuseStatement(const std::string& why);

}  // namespace ZRDB

#include "dump/sql_dump_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "std/error.h"
#include "std/file.h"

namespace ZRDB {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

SqlDumpReader::SqlDumpReader(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}

bool SqlDumpReader::ReadMore(std::size_t want) {
    if (m_eof) return false;
    const std::size_t old = m_buf.size();
    m_buf.resize(old + want);
    const std::size_t got = ZRSTD::ReadFull(m_fd, std::as_writable_bytes(std::span(m_buf).subspan(old)), m_path);
    m_buf.resize(old + got);
    if (got == 0) m_eof = true;
    return true;
}

// "DELIMITER xx" at the start of a statement sets the delimiter to the
// next word of that line; true when one was read.
bool SqlDumpReader::AtDelimiterCommand(std::size_t pos, bool& needMore) {
    needMore = false;
    const std::string_view rest = std::string_view(m_buf).substr(pos);
    if (rest.size() < 10 && !m_eof) return needMore = true, false;
    if (!StartsWithIgnoringCase(rest, "DELIMITER") || rest.size() < 10 || (rest[9] != ' ' && rest[9] != '\t')) return false;
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
        if (!m_eof) return needMore = true, false;
        end = rest.size();
    }
    std::string_view line = rest.substr(10, end - 10);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::size_t word = line.find_first_of(" \t\r");
    line = line.substr(0, word);
    // Delimiters of characters that never occur inside a name or a number,
    // so the split points are the ones the command-line client finds.
    if (line.empty() || line.size() > 4 || line.find_first_not_of(";/|") != std::string_view::npos)
        RefuseStatement("a DELIMITER command with the delimiter '" + std::string(line) + "'");
    m_delimiter = std::string(line);
    m_next = pos + end + (end < rest.size() ? 1 : 0);
    return true;
}

bool SqlDumpReader::Next(std::string_view& statement, SqlLexMode mode) {
    // What earlier statements used is dropped once it is large.
    if (m_next > kReadBlock) {
        m_buf.erase(0, m_next);
        m_base += m_next;
        m_next = 0;
    }
    // A failure before the next statement begins is reported where it is.
    m_start = m_next;
    if (m_first) {
        while (m_buf.size() < kSandboxLine.size() && ReadMore()) {
        }
        if (std::string_view(m_buf).starts_with(kSandboxLine)) m_next = kSandboxLine.size();
        m_first = false;
    }
    for (;;) {
        SqlLexer lexer(std::string_view(m_buf), mode, m_eof);
        lexer.SetPosition(m_next);
        if (!lexer.SkipSpace(false)) {
            ReadMore();
            continue;
        }
        const std::size_t begin = lexer.Position();
        if (begin >= m_buf.size()) {
            if (m_eof) return false;
            ReadMore();
            continue;
        }
        bool needMore = false;
        if (AtDelimiterCommand(begin, needMore)) continue;
        if (needMore) {
            ReadMore();
            continue;
        }
        m_start = begin;
        ++m_number;
        bool tokens = false;
        for (;;) {
            if (m_buf.size() - begin > kMaxStatement)
                RefuseStatement("a statement larger than " + std::to_string(kMaxStatement >> 20) + " MB");
            const bool spaced = lexer.SkipSpace();
            const std::size_t pos = lexer.Position();
            const bool room = m_buf.size() - pos >= m_delimiter.size();
            if (spaced && room && std::string_view(m_buf).compare(pos, m_delimiter.size(), m_delimiter) == 0) {
                if (lexer.InExecutableComment()) RefuseStatement("a delimiter inside an executable comment");
                statement = std::string_view(m_buf).substr(begin, pos - begin);
                m_next = pos + m_delimiter.size();
                if (tokens) return true;
                break;  // an empty statement: nothing to run
            }
            SqlToken token;
            const SqlLexer::Step step = spaced && (room || m_eof) ? lexer.Next(token) : SqlLexer::Step::NeedMore;
            if (step == SqlLexer::Step::Token) {
                tokens = true;
                continue;
            }
            if (step == SqlLexer::Step::End) {
                // The last statement may lack its delimiter.
                statement = std::string_view(m_buf).substr(begin);
                m_next = m_buf.size();
                if (tokens) return true;
                break;
            }
            // The lexer stopped before what it could not finish and reads it
            // again from its start: as much again as the statement holds,
            // so that a long value is read a few times, not once a block.
            ReadMore(std::clamp(m_buf.size() - begin, kReadBlock, kMaxStatement));
            lexer.Reset(std::string_view(m_buf), m_eof);
        }
        --m_number;
    }
}

}  // namespace ZRDB

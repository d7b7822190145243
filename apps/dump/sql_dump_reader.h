// Reads a single-file SQL dump (the format of the dump tool's earlier
// versions, written by the MariaDB dump client) statement by statement, the
// way the command-line client splits it: at the current delimiter outside
// strings, names and comments, with "DELIMITER xx" lines changing it. No
// other client command is followed; the rules refuse them. Memory stays at
// one statement plus one read block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "dump/sql_lexer.h"

namespace ZRDB {

class SqlDumpReader {
public:
    // Reads from `fd` (not owned) from its current position; `path` names
    // the file in messages.
    SqlDumpReader(int fd, std::string path);

    // The next statement without its delimiter, read in `mode` (the mode the
    // previous statements left the session in); false at the end. The view
    // stays valid until the next call.
    bool Next(std::string_view& statement, SqlLexMode mode);

    // Where the last statement began in the file, and its number (from 1).
    std::uint64_t Offset() const { return m_base + m_start; }
    std::uint64_t Number() const { return m_number; }
    // The start of the last statement read, even one that could not be
    // read to its end, for messages.
    std::string_view Start() const { return std::string_view(m_buf).substr(std::min(m_start, m_buf.size()), 64); }

    // The largest statement read (a single row of the dump must fit in it).
    // A crafted file must not make the check hold gigabytes; the dump client
    // writes statements of about 1 MiB, and one row beyond 64 MiB exceeds
    // what the database server accepts by default (16 MiB).
    static constexpr std::size_t kMaxStatement = 64u << 20;

private:
    static constexpr std::size_t kReadBlock = 1u << 20;
    bool ReadMore(std::size_t want = kReadBlock);
    bool AtDelimiterCommand(std::size_t pos, bool& needMore);

    int m_fd;
    std::string m_path;
    std::string m_buf;
    std::uint64_t m_base = 0;  // file offset of m_buf[0]
    std::size_t m_start = 0;   // where the last statement began in m_buf
    std::size_t m_next = 0;    // where the next one may begin
    bool m_eof = false;
    bool m_first = true;
    std::string m_delimiter = ";";
    std::uint64_t m_number = 0;
};

// The line the MariaDB dump client writes first, which makes its newer
// command-line clients refuse client commands; the server never sees it.
inline constexpr std::string_view kSandboxLine = "/*M!999999\\- enable the sandbox mode */";

}  // namespace ZRDB

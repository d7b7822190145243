// The dump file of the suite's dump tool ("orvsqldb.bkp"): one file that
// holds the database's objects and its rows in blocks, an index and a
// trailer. Workers append blocks as they finish them, so the file is
// written as a stream; the index, written last, says what each block is.
//
//   header   "ZRDBDUMP", format version (u32 LE), 0 (u32)          16 bytes
//   blocks   back to back, each listed in the index
//   index    a serialised parameter tree (see below)
//   trailer  "ZRDBINDX", index offset (u64 LE), index length
//            (u64 LE), SHA-256 of the index                         56 bytes
//
// The index: "format" (1), "database" (the name it was dumped from),
// "server" (that server's version), "entries": one tree per block with
// "kind", "offset", "length", "sha256", and for a rows block "table" (the
// entry number of its table), "part" and "rows". The blocks tile the space
// between header and index exactly.
//
// An object block is a serialised tree: "kind", "name", "statement" (its
// CREATE statement, without DEFINER), "sql_mode", "character_set_client",
// "collation_connection"; a table adds "columns" (each "name", "kind": text
// or bytes), a trigger "table", an event "time_zone". A rows block holds
// rows of one table: for each value of each row a varint (LEB128): 0 for
// NULL, else the length + 1, then that many bytes as the server sent them.
// A rows entry also names its "part": the blocks of one part (a key range
// of its table) are loaded in order by one connection.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "std/sha256.h"

namespace ZRDB {

inline constexpr std::string_view kDumpMagic = "ZRDBDUMP";
inline constexpr std::string_view kDumpTrailerMagic = "ZRDBINDX";
inline constexpr std::uint32_t kDumpFormat = 1;
inline constexpr std::size_t kDumpHeaderSize = 16;
inline constexpr std::size_t kDumpTrailerSize = 56;
// A block larger than this is damage, not data: the dump tool fills blocks
// to 4 MiB, and only a single row beyond 256 MiB (more than the database
// server sends by default) could make one larger; the dump refuses it.
inline constexpr std::uint64_t kMaxDumpBlock = 256ull << 20;
// The index takes about 130 bytes a block: 64 MiB lists half a million
// blocks, two TiB of data.
inline constexpr std::uint64_t kMaxDumpIndex = 64ull << 20;

enum class DumpEntryKind : std::int32_t { Table = 1, Rows = 2, View = 3, Routine = 4, Trigger = 5, Event = 6 };
const char* DumpEntryKindName(DumpEntryKind kind);

// How a column's values go back to the server: as text in utf8mb4 (text,
// numbers and dates as the server wrote them) or as bytes (binary strings,
// BIT, geometry).
enum class ColumnKind : std::int32_t { Text = 1, Binary = 2 };

struct DumpColumn {
    std::string name;
    ColumnKind kind = ColumnKind::Text;
};

struct DumpObject {
    DumpEntryKind kind = DumpEntryKind::Table;
    std::string name;
    std::string statement;
    std::string sqlMode;
    std::string charsetClient = "utf8mb4";
    std::string collationConnection = "utf8mb4_general_ci";
    std::string table;     // triggers
    std::string timeZone;  // events
    std::vector<DumpColumn> columns;  // tables
};

struct DumpEntry {
    DumpEntryKind kind = DumpEntryKind::Table;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::array<std::uint8_t, 32> sha256{};
    std::uint32_t table = 0;  // rows: the entry number of the table
    std::uint32_t part = 0;   // rows: the part of the table it belongs to
    std::uint64_t rows = 0;   // rows: how many
};

struct DumpIndex {
    std::string database;
    std::string server;
    std::vector<DumpEntry> entries;
};

// Writes a dump file onto `fd` (not owned: an empty file, or a pipe, since
// it is written in order); `path` names it in failures. Blocks may be added
// from several threads.
class DumpWriter {
public:
    DumpWriter(int fd, std::string path);
    // Each returns the new entry's number.
    std::uint32_t AddObject(const DumpObject& object);
    std::uint32_t AddRows(std::uint32_t table, std::uint32_t part, std::uint64_t rows, std::string_view block);
    // Writes index and trailer; the file is complete once this returns.
    void Finish(const std::string& database, const std::string& server);
    // After Finish: the SHA-256 of the whole file and its size, taken as it
    // was written, so that a backup's manifest need not read it back.
    std::string FileSha256();
    std::uint64_t Size() const { return m_offset; }

private:
    std::uint32_t Append(DumpEntry entry, std::string_view block);
    // Writes at the end of the file and hashes it; with the lock held.
    void Write(std::string_view bytes);

    int m_fd;
    std::string m_path;
    std::mutex m_lock;
    std::uint64_t m_offset = 0;
    std::vector<DumpEntry> m_entries;
    ZRSTD::Sha256 m_fileHash;
};

// Reads a dump file from `fd` (not owned). Opening checks header, trailer
// and index (ZRSTD 1184 naming the file and what is wrong); each block is
// checked against its digest when it is read.
class DumpReader {
public:
    DumpReader(int fd, std::string path);
    const DumpIndex& Index() const { return m_index; }
    const std::string& Path() const { return m_path; }
    // The block's bytes into `out`.
    void ReadBlock(const DumpEntry& entry, std::string& out) const;
    DumpObject ReadObject(const DumpEntry& entry) const;

private:
    [[noreturn]] void Damaged(const std::string& what) const;

    int m_fd;
    std::string m_path;
    DumpIndex m_index;
};

// True when the file's first bytes are those of a dump file of this format.
bool IsDumpContainer(std::string_view head);

// A rows block, written and read.
void AppendRowValue(std::string& block, const char* data, std::size_t length);
void AppendRowNull(std::string& block);

class RowReader {
public:
    RowReader(std::string_view block, std::size_t columns) : m_block(block), m_values(columns) {}
    // The next row's values (no value: NULL); false after the last. A
    // value cut by the block's end raises ZRSTD 1184.
    bool Next();
    const std::vector<std::optional<std::string_view>>& Values() const { return m_values; }

private:
    std::string_view m_block;
    std::size_t m_pos = 0;
    std::vector<std::optional<std::string_view>> m_values;
};

}  // namespace ZRDB

/*
 * Writes and reads the dump container. DumpWriter appends a 16-byte header and then blocks, each
 * hashed with SHA-256 and recorded as an entry with its offset; Finish ends the file with the
 * serialised index and a trailer holding the index's offset, length and digest. The writer's
 * offset, entry list and running whole-file hash are shared by all adding threads under one mutex,
 * and Finish must come after the last block. DumpReader works from the file's size: header,
 * trailer, index digest, then the index parsed under a memory bound, each entry checked to tile
 * the space between header and index.
 */
#include "dump/dump_container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "par/params.h"
#include "par/serialize.h"
#include "std/error.h"
#include "std/file.h"

namespace ZRDB {
namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view data) {
    Digest out{};
    // A one-shot digest through OpenSSL's EVP interface; if the library fails, a general error is
    // raised instead of returning a zero digest.
    if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) != 1)
        ZRSTD::ThrowGeneral("SHA-256 is not available.");
    return out;
}

void PutU32(std::string& out, std::uint32_t v) {
    // Little-endian, lowest byte first: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}
std::uint64_t GetU64(const char* p) {
    std::uint64_t v = 0;
    // The reverse of PutU64: the last byte is folded in first, so 04 03 02 01 00 00 00 00 reads
    // back as 0x01020304.
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}
std::uint32_t GetU32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool ReadAt(int fd, std::uint64_t offset, char* out, std::size_t size, const std::string& path) {
    // A short read, not an error, is how the file ending early shows up here.
    return ZRSTD::ReadFullAt(fd, {reinterpret_cast<std::byte*>(out), size}, offset, path) == size;
}

// Matches the values 1 to 6 of DumpEntryKind, so any other number in an index is refused before
// the cast.
bool KnownKind(std::int32_t kind) { return kind >= 1 && kind <= 6; }

// What the index of a file may take in memory: it lists at most one entry
// for every byte between header and index (a block holds at least one),
// and no more entries than its own bytes hold (an entry's kind, offset,
// length and digest take at least 80). An index that claims more is
// refused before it is built.
std::uint64_t IndexMemoryBound(std::uint64_t blockBytes, std::uint64_t indexLength) {
    // Worked example: 10,000 bytes of blocks and an 800-byte index allow min(10,000, 800 / 80) =
    // 10 entries, so 64 KiB + 10 × 1024 = 75,776 bytes, capped by ZRPAR::kMaxTreeMemory.
    constexpr std::uint64_t kMinEncodedEntry = 80, kEntryMemory = 1024, kIndexSlack = 64 << 10;
    const std::uint64_t entries = std::min(blockBytes, indexLength / kMinEncodedEntry);
    return std::min(ZRPAR::kMaxTreeMemory, kIndexSlack + entries * kEntryMemory);
}

}  // namespace

const char* DumpEntryKindName(DumpEntryKind kind) {
    switch (kind) {
        case DumpEntryKind::Table: return "table";
        case DumpEntryKind::Rows: return "rows";
        case DumpEntryKind::View: return "view";
        case DumpEntryKind::Routine: return "routine";
        case DumpEntryKind::Trigger: return "trigger";
        case DumpEntryKind::Event: return "event";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}

bool IsDumpContainer(std::string_view head) { return head.starts_with(kDumpMagic); }

DumpWriter::DumpWriter(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {
    // Magic, format and a zero word make the 16-byte header, written before any block so that the
    // first block starts at offset 16, where the reader expects it.
    std::string header(kDumpMagic);
    PutU32(header, kDumpFormat);
    PutU32(header, 0);
    Write(header);
}

void DumpWriter::Write(std::string_view bytes) {
    // Appended in order, so the dump may go into a pipe.
    ZRSTD::WriteAll(m_fd, std::as_bytes(std::span(bytes)), m_path);
    // Every byte written also goes into the whole-file hash and the offset, so each describes
    // exactly the bytes written so far.
    m_fileHash.Update(bytes.data(), bytes.size());
    m_offset += bytes.size();
}

std::string DumpWriter::FileSha256() {
    std::lock_guard guard(m_lock);
    return m_fileHash.HexDigest();
}

std::uint32_t DumpWriter::Append(DumpEntry entry, std::string_view block) {
    // What the reader would refuse is refused now, while the backup runs.
    if (block.size() > kMaxDumpBlock)
        ZRSTD::ThrowGeneral("A row of the database is larger than a dump file can hold (" +
                            std::to_string(kMaxDumpBlock >> 20) + " MiB).");
    entry.length = block.size();
    entry.sha256 = Sha256(block);
    std::lock_guard guard(m_lock);
    entry.offset = m_offset;
    Write(block);
    m_entries.push_back(entry);
    // The entry number is the position in m_entries; this is the number that rows blocks later
    // name as their table.
    return static_cast<std::uint32_t>(m_entries.size() - 1);
}

std::uint32_t DumpWriter::AddObject(const DumpObject& object) {
    ZRPAR::Params tree;
    tree.Replace("kind", static_cast<std::int32_t>(object.kind));
    tree.Replace("name", object.name);
    tree.Replace("statement", object.statement);
    tree.Replace("sql_mode", object.sqlMode);
    tree.Replace("character_set_client", object.charsetClient);
    tree.Replace("collation_connection", object.collationConnection);
    // Only the kind's own fields are stored, matching what ReadObject reads back for each kind.
    if (object.kind == DumpEntryKind::Trigger) tree.Replace("table", object.table);
    if (object.kind == DumpEntryKind::Event) tree.Replace("time_zone", object.timeZone);
    if (object.kind == DumpEntryKind::Table) {
        ZRPAR::Array columns;
        for (const auto& c : object.columns) {
            auto column = ZRPAR::Params::Create();
            column->Replace("name", c.name);
            column->Replace("kind", static_cast<std::int32_t>(c.kind));
            columns.emplace_back(column);
        }
        tree.Replace("columns", std::move(columns));
    }
    const ZRPAR::Binary bytes = ZRPAR::SerializeToMemory(tree);
    DumpEntry entry;
    entry.kind = object.kind;
    // Length, digest and offset are filled in by Append.
    return Append(entry, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint32_t DumpWriter::AddRows(std::uint32_t table, std::uint32_t part, std::uint64_t rows, std::string_view block) {
    DumpEntry entry;
    entry.kind = DumpEntryKind::Rows;
    entry.table = table;
    entry.part = part;
    entry.rows = rows;
    return Append(entry, block);
}

void DumpWriter::Finish(const std::string& database, const std::string& server) {
    // The lock is held across index and trailer, so no block can be written between them.
    std::lock_guard guard(m_lock);
    ZRPAR::Params index;
    index.Replace("format", static_cast<std::int32_t>(kDumpFormat));
    index.Replace("database", database);
    index.Replace("server", server);
    ZRPAR::Array entries;
    entries.reserve(m_entries.size());
    for (const auto& e : m_entries) {
        auto tree = ZRPAR::Params::Create();
        tree->Replace("kind", static_cast<std::int32_t>(e.kind));
        tree->Replace("offset", static_cast<std::int64_t>(e.offset));
        tree->Replace("length", static_cast<std::int64_t>(e.length));
        tree->Replace("sha256", ZRPAR::Binary(e.sha256.begin(), e.sha256.end()));
        if (e.kind == DumpEntryKind::Rows) {
            tree->Replace("table", static_cast<std::int64_t>(e.table));
            tree->Replace("part", static_cast<std::int64_t>(e.part));
            tree->Replace("rows", static_cast<std::int64_t>(e.rows));
        }
        entries.emplace_back(tree);
    }
    index.Replace("entries", std::move(entries));
    const ZRPAR::Binary bytes = ZRPAR::SerializeToMemory(index);
    // This is the same limit the reader applies, checked before anything is written, so the file
    // never gets an index the reader would refuse.
    if (bytes.size() > kMaxDumpIndex) ZRSTD::ThrowGeneral("The database has more blocks than a dump file can list.");
    const std::string_view indexBytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The index starts where the last block ended; the trailer records this offset.
    const std::uint64_t indexOffset = m_offset;
    Write(indexBytes);
    // An 8-byte magic, 8-byte offset, 8-byte length and 32-byte digest make the 56-byte trailer at
    // the very end.
    std::string trailer(kDumpTrailerMagic);
    PutU64(trailer, indexOffset);
    PutU64(trailer, indexBytes.size());
    const Digest digest = Sha256(indexBytes);
    trailer.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    Write(trailer);
}

// Checks run from cheap to costly: size, header, trailer, index digest, then parsing. Each failure
// goes through Damaged, which throws a general error naming the file.
DumpReader::DumpReader(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) ZRSTD::ThrowSystemError(errno, m_path);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Fewer than 16 + 56 = 72 bytes cannot hold even an empty container.
    if (size < kDumpHeaderSize + kDumpTrailerSize) Damaged("it is shorter than a header and a trailer");
    char header[kDumpHeaderSize];
    if (!ReadAt(m_fd, 0, header, sizeof header, m_path)) Damaged("it ends inside its header");
    if (!IsDumpContainer(std::string_view(header, sizeof header))) Damaged("it does not start like one");
    if (const std::uint32_t format = GetU32(header + 8); format != kDumpFormat)
        Damaged("its format " + std::to_string(format) + " is not known to this version");

    char trailer[kDumpTrailerSize];
    if (!ReadAt(m_fd, size - kDumpTrailerSize, trailer, sizeof trailer, m_path)) Damaged("it ends inside its trailer");
    if (std::string_view(trailer, 8) != kDumpTrailerMagic)
        Damaged("it has no trailer: it was cut short or is still being written");
    const std::uint64_t indexOffset = GetU64(trailer + 8), indexLength = GetU64(trailer + 16);
    // The index must end exactly where the trailer starts: in a 1,000-byte file with a 200-byte
    // index, the offset must be 744.
    if (indexOffset < kDumpHeaderSize || indexLength > kMaxDumpIndex || indexOffset + indexLength + kDumpTrailerSize != size)
        Damaged("its trailer does not match its size");
    std::string index(indexLength, '\0');
    if (!ReadAt(m_fd, indexOffset, index.data(), index.size(), m_path)) Damaged("it ends inside its index");
    const Digest digest = Sha256(index);
    if (std::memcmp(digest.data(), trailer + 24, digest.size()) != 0) Damaged("its index does not match its digest");

    ZRPAR::ParamsPtr tree;
    try {
        // The index is parsed under IndexMemoryBound, with the bytes between header and index as
        // the block space.
        tree = ZRPAR::DeserializeFromMemory(std::span(reinterpret_cast<const std::uint8_t*>(index.data()), index.size()),
                                            IndexMemoryBound(indexOffset - kDumpHeaderSize, indexLength));
        m_index.database = tree->GetString("database");
        m_index.server = tree->GetString("server");
        // Entries must follow one another from offset 16 with no gap or overlap; `next` is where
        // the following entry must start.
        std::uint64_t next = kDumpHeaderSize;
        for (const auto& value : tree->GetArray("entries")) {
            const auto& e = *value.AsParams("entries");
            DumpEntry entry;
            const std::int32_t kind = e.GetInt("kind");
            if (!KnownKind(kind)) Damaged("its index lists a block of an unknown kind");
            entry.kind = static_cast<DumpEntryKind>(kind);
            entry.offset = static_cast<std::uint64_t>(e.GetLong("offset"));
            entry.length = static_cast<std::uint64_t>(e.GetLong("length"));
            const ZRPAR::Binary& sha = e.GetBinary("sha256");
            if (sha.size() != entry.sha256.size()) Damaged("its index holds a digest of a wrong size");
            std::copy(sha.begin(), sha.end(), entry.sha256.begin());
            // The blocks lie back to back: no byte of the file is unaccounted for.
            if (entry.offset != next || entry.length > kMaxDumpBlock || entry.length > indexOffset - next)
                Damaged("its index places a block outside the space between header and index");
            next += entry.length;
            if (entry.kind == DumpEntryKind::Rows) {
                const std::int64_t table = e.GetLong("table"), part = e.GetLong("part"), rows = e.GetLong("rows");
                // Table and part must fit in 32 bits, and rows must not be negative, before the
                // casts below.
                if (table < 0 || table > 0xFFFFFFFF || part < 0 || part > 0xFFFFFFFF || rows < 0)
                    Damaged("its index holds a rows block with impossible numbers");
                entry.table = static_cast<std::uint32_t>(table);
                entry.part = static_cast<std::uint32_t>(part);
                entry.rows = static_cast<std::uint64_t>(rows);
            }
            m_index.entries.push_back(entry);
        }
        // The last block must end exactly at the index, so no byte is left unaccounted for.
        if (next != indexOffset) Damaged("its blocks do not fill the space between header and index");
    } catch (const ZRSTD::Error& e) {
        // A general error comes from Damaged and passes through as it is; any other error from
        // parsing or a lookup becomes a damage message carrying its text.
        if (e.Module() == "ZRSTD" && e.Code() == ZRSTD::kErrorGeneral) throw;
        Damaged("its index cannot be read (" + std::string(e.what()) + ")");
    }
    // Every rows entry must name the number of a table entry, which lets VerifyContainer look up a
    // column count by that number.
    for (const auto& entry : m_index.entries)
        if (entry.kind == DumpEntryKind::Rows &&
            (entry.table >= m_index.entries.size() || m_index.entries[entry.table].kind != DumpEntryKind::Table))
            Damaged("its index holds rows for something that is not a table");
}

void DumpReader::Damaged(const std::string& what) const {
    ZRSTD::ThrowGeneral("The database dump '" + m_path + "' is damaged or incomplete: " + what + ".");
}

void DumpReader::ReadBlock(const DumpEntry& entry, std::string& out) const {
    // `out` is sized to the entry first, so a buffer reused across calls holds just this block.
    out.resize(entry.length);
    if (!ReadAt(m_fd, entry.offset, out.data(), out.size(), m_path)) Damaged("it ends inside a block");
    // The whole block is hashed and compared with the index's digest before its contents are used.
    if (Sha256(out) != entry.sha256)
        Damaged("a " + std::string(DumpEntryKindName(entry.kind)) + " block at byte " + std::to_string(entry.offset) +
                " does not match its digest");
}

DumpObject DumpReader::ReadObject(const DumpEntry& entry) const {
    std::string block;
    ReadBlock(entry, block);
    DumpObject object;
    try {
        auto tree = ZRPAR::DeserializeFromMemory(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
        // The kind stored inside the block must equal the index's; the remaining fields are read
        // per kind, as AddObject wrote them.
        if (tree->GetInt("kind") != static_cast<std::int32_t>(entry.kind)) Damaged("an object block is not what its index says");
        object.kind = entry.kind;
        object.name = tree->GetString("name");
        object.statement = tree->GetString("statement");
        object.sqlMode = tree->GetString("sql_mode");
        object.charsetClient = tree->GetString("character_set_client");
        object.collationConnection = tree->GetString("collation_connection");
        if (entry.kind == DumpEntryKind::Trigger) object.table = tree->GetString("table");
        if (entry.kind == DumpEntryKind::Event) object.timeZone = tree->GetString("time_zone");
        if (entry.kind == DumpEntryKind::Table) {
            for (const auto& value : tree->GetArray("columns")) {
                const auto& c = *value.AsParams("columns");
                const std::int32_t kind = c.GetInt("kind");
                // Only Text and Binary are accepted, so the cast below yields no other value.
                if (kind != static_cast<std::int32_t>(ColumnKind::Text) && kind != static_cast<std::int32_t>(ColumnKind::Binary))
                    Damaged("a table names a column of an unknown kind");
                object.columns.push_back({c.GetString("name"), static_cast<ColumnKind>(kind)});
            }
        }
    } catch (const ZRSTD::Error& e) {
        if (e.Module() == "ZRSTD" && e.Code() == ZRSTD::kErrorGeneral) throw;
        Damaged("an object block cannot be read (" + std::string(e.what()) + ")");
    }
    return object;
}

// NULL is the single byte 0, since every value's varint is its length plus one.
void AppendRowNull(std::string& block) { block += '\0'; }

void AppendRowValue(std::string& block, const char* data, std::size_t length) {
    // Example: a 200-byte value gives v = 201, written as 0xC9 then 0x01 before the data; an empty
    // value gives the single byte 0x01, kept apart from NULL.
    std::uint64_t v = static_cast<std::uint64_t>(length) + 1;
    while (v >= 0x80) {
        block += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    block += static_cast<char>(v);
    block.append(data, length);
}

// A block ending at a row boundary ends the rows; one ending inside a row throws. Values are views
// into the block, so the block must outlive their use, and each call overwrites the previous row's
// values.
bool RowReader::Next() {
    if (m_pos >= m_block.size()) return false;
    for (auto& value : m_values) {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            // A varint longer than nine bytes (a shift past 56), or one cut off by the block's
            // end, counts as damage.
            if (m_pos >= m_block.size() || shift > 56) ZRSTD::ThrowGeneral("A rows block of the dump is damaged.");
            const auto byte = static_cast<unsigned char>(m_block[m_pos++]);
            v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        if (v == 0) {
            value.reset();
            continue;
        }
        // Comparing the length v - 1 with the bytes remaining, rather than adding it to m_pos,
        // keeps a huge length from wrapping around.
        if (v - 1 > m_block.size() - m_pos) ZRSTD::ThrowGeneral("A rows block of the dump is damaged.");
        value = m_block.substr(m_pos, v - 1);
        m_pos += v - 1;
    }
    return true;
}

}  // namespace ZRDB

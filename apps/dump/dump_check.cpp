/*
 * Decides whether a dump file can be restored before anything is written. CheckDumpComplete opens
 * the path, refuses anything but a regular file, and lets DetectDumpFormat choose between a
 * container and a single SQL script from the first 256 bytes. For a container, DumpReader's
 * constructor checks the header, trailer and index, and VerifyContainer then checks every object
 * statement and counts the rows in every rows block. For a SQL script, the file must end with the
 * client's completion line, and SqlDumpReader then splits it into statements, each checked within
 * the database its header names.
 */
#include "dump/dump_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "dump/sql_dump_reader.h"
#include "std/error.h"
#include "std/file.h"
#include "std/unique_fd.h"

namespace ZRDB {
namespace {

// The MariaDB dump client's last line, written only when the whole dump
// went well, and its first comment.
constexpr std::string_view kCompletionLine = "-- Dump completed";
// A single SQL dump must start with one of these, after the sandbox line and any blank space;
// either client's header is accepted.
constexpr std::string_view kDumpHeads[] = {"-- MariaDB dump", "-- MySQL dump"};

// The bare reason of a caught error: its first parameter when it has one, else its whole message,
// so the message built around it carries only the reason.
std::string Reason(const ZRSTD::Error& e) { return e.Params().empty() ? e.what() : e.Params()[0]; }

// The file's first bytes after the sandbox line of a single SQL dump.
std::string_view AfterSandboxLine(std::string_view head) {
    // The sandbox line is dropped only when present; then spaces, line feeds and carriage returns
    // go, so a header on the following line is seen at the start.
    if (head.starts_with(kSandboxLine)) head.remove_prefix(kSandboxLine.size());
    while (!head.empty() && (head.front() == ' ' || head.front() == '\n' || head.front() == '\r')) head.remove_prefix(1);
    return head;
}

// Reads up to `size` bytes from the file's start and shrinks the string to what was read, so a
// shorter file gives a shorter head, not trailing zero bytes.
std::string ReadHead(int fd, const std::string& path, std::size_t size) {
    std::string head(size, '\0');
    head.resize(ZRSTD::ReadFullAt(fd, std::as_writable_bytes(std::span(head)), 0, path));
    return head;
}

void CheckCompletionLine(int fd, const std::string& path, off_t size) {
    // The completion line and its date fit in the last few hundred bytes.
    char tail[256];
    // Only the last 256 bytes are read: a 1,000-byte file from byte 744, a 100-byte file from byte
    // 0 with all 100 bytes taken.
    const off_t from = size > static_cast<off_t>(sizeof tail) ? size - static_cast<off_t>(sizeof tail) : 0;
    const size_t got = ZRSTD::ReadFullAt(fd, std::as_writable_bytes(std::span(tail)), static_cast<std::uint64_t>(from), path);
    std::string_view text(tail, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const size_t lineStart = text.rfind('\n');
    // With no line feed left in the tail, the whole tail counts as the last line.
    const std::string_view last = lineStart == std::string_view::npos ? text : text.substr(lineStart + 1);
    if (!last.starts_with(kCompletionLine))
        ZRSTD::ThrowGeneral("The database dump '" + path + "' is incomplete: it does not end with the dump tool's completion line.");
}

// The database a single SQL dump names in its header ("-- Host: h    Database: d").
std::string HeaderDatabase(std::string_view head) {
    // Only a marker within the first 1024 bytes counts, so text further in is never taken for the
    // header's database.
    const std::size_t at = head.find("Database: ");
    if (at == std::string_view::npos || at > 1024) return {};
    // Skips the ten characters of the marker: in "-- Host: h    Database: d\r\n" the name is "d",
    // cut at the carriage return.
    const std::size_t from = at + 10;
    const std::size_t end = head.find_first_of("\r\n", from);
    // A name with no line end after it within the head gives an empty name, leaving the scope
    // without a database.
    return end == std::string_view::npos ? std::string() : std::string(head.substr(from, end - from));
}

// The statement an object of a dump file must be.
DumpStatement ExpectedStatement(DumpEntryKind kind) {
    switch (kind) {
        case DumpEntryKind::Table: return DumpStatement::CreateTable;
        case DumpEntryKind::View: return DumpStatement::CreateView;
        case DumpEntryKind::Routine: return DumpStatement::CreateRoutine;
        case DumpEntryKind::Trigger: return DumpStatement::CreateTrigger;
        case DumpEntryKind::Event: return DumpStatement::CreateEvent;
        case DumpEntryKind::Rows: break;
    }
    // Rows entries carry no statement of their own and VerifyContainer skips them before checking
    // objects, so Insert is only the fallback.
    return DumpStatement::Insert;
}

}  // namespace

DumpFormat DetectDumpFormat(int fd, const std::string& path) {
    // The container magic is tested on the raw bytes, before any sandbox line is skipped; only the
    // SQL script form may follow that line.
    const std::string head = ReadHead(fd, path, 256);
    if (IsDumpContainer(head)) return DumpFormat::Container;
    const std::string_view text = AfterSandboxLine(head);
    for (std::string_view start : kDumpHeads)
        if (text.starts_with(start)) return DumpFormat::SqlScript;
    ZRSTD::ThrowGeneral("The file '" + path + "' is not a database dump of the suite's dump tool.");
}


// The statement is checked in a session built from the object's own sql_mode, and the facts it
// yields must agree with the index: a table entry whose statement creates a view, or a trigger on
// another table than the one recorded, is refused.
void CheckDumpObject(const DumpObject& object, const DumpScope& scope) {
    if (!IsAsciiSafeCharset(object.charsetClient))
        RefuseStatement("the client character set '" + object.charsetClient + "' (only utf8mb4, utf8mb3, latin1, ascii and binary)");
    DumpSession session(object.sqlMode);
    const StatementFacts facts = CheckDumpStatement(object.statement, session, scope);
    if (facts.kind != ExpectedStatement(object.kind) || facts.name != object.name ||
        (object.kind == DumpEntryKind::Trigger && facts.table != object.table))
        RefuseStatement("its statement creates something else than the index says");
    // A table must list columns, since its rows blocks are decoded with the column count stored
    // for it.
    if (object.kind == DumpEntryKind::Table && object.columns.empty()) RefuseStatement("a table without columns");
    for (const auto& column : object.columns)
        if (column.name.empty()) RefuseStatement("a column without a name");
}

// Two passes over the index: first every object is read and checked, and its column count is
// stored at its entry number; then every rows block is decoded with the count of the entry it
// names, which DumpReader's constructor has proved to be a table entry.
void VerifyContainer(const DumpReader& reader, const DumpScope& scope) {
    const auto& entries = reader.Index().entries;
    std::vector<std::size_t> columns(entries.size(), 0);
    std::set<std::string> relations;
    std::string block;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DumpEntry& entry = entries[i];
        if (entry.kind == DumpEntryKind::Rows) continue;
        const DumpObject object = reader.ReadObject(entry);
        try {
            CheckDumpObject(object, scope);
        } catch (const ZRSTD::Error& e) {
            ZRSTD::ThrowGeneral("The database dump '" + reader.Path() + "' holds what the load does not run: the " +
                                DumpEntryKindName(entry.kind) + " '" + object.name + "': " + Reason(e) + ".");
        }
        // Tables and views share one set of names here, so a view named like a table is refused as
        // a duplicate.
        if ((entry.kind == DumpEntryKind::Table || entry.kind == DumpEntryKind::View) && !relations.insert(object.name).second)
            ZRSTD::ThrowGeneral("The database dump '" + reader.Path() + "' holds two tables or views named '" + object.name + "'.");
        columns[i] = object.columns.size();
    }
    for (const DumpEntry& entry : entries) {
        if (entry.kind != DumpEntryKind::Rows) continue;
        reader.ReadBlock(entry, block);
        RowReader rows(block, columns[entry.table]);
        std::uint64_t count = 0;
        try {
            while (rows.Next()) ++count;
        } catch (const ZRSTD::Error&) {
            // A damaged block gets a count no index can list, because the reader refuses negative
            // row counts; the comparison below then fails.
            count = ~std::uint64_t{0};
        }
        if (count != entry.rows)
            ZRSTD::ThrowGeneral("The database dump '" + reader.Path() + "' is damaged: a rows block at byte " +
                                std::to_string(entry.offset) + " does not hold the rows its index lists.");
    }
}

void VerifySqlDump(int fd, const std::string& path, const DumpScope& scope) {
    // SqlDumpReader reads from the current file position, so the file is first put back at byte 0.
    if (::lseek(fd, 0, SEEK_SET) != 0) ZRSTD::ThrowSystemError(errno, path);
    SqlDumpReader reader(fd, path);
    DumpSession session(kLoadSqlMode);
    std::string_view statement;
    std::string stripped;
    for (;;) {
        try {
            // The session's mode is handed to every read and the session to every check, so
            // splitting and checking use the same sql_mode.
            if (!reader.Next(statement, session.Mode())) break;
            // When StripDefiner returns true, its rewritten copy in `stripped` is checked instead
            // of the original text.
            CheckDumpStatement(StripDefiner(statement, session.Mode(), stripped) ? stripped : statement, session, scope);
        } catch (const ZRSTD::Error& e) {
            // Only general errors become a refusal naming the statement's number, byte offset and
            // excerpt; any other error passes up unchanged.
            if (e.Module() != "ZRSTD" || e.Code() != ZRSTD::kErrorGeneral) throw;
            ZRSTD::ThrowGeneral("The database dump '" + path + "' holds what the load does not run: statement " +
                                std::to_string(reader.Number()) + " at byte " + std::to_string(reader.Offset()) + " (\"" +
                                StatementExcerpt(reader.Start()) + "\"): " + Reason(e) + ".");
        }
    }
}

void CheckDumpComplete(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path element, and O_NONBLOCK keeps the open
    // from waiting on a FIFO, which the regular-file test below refuses.
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) ZRSTD::ThrowSystemError(errno, path);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    if (!S_ISREG(st.st_mode)) ZRSTD::ThrowGeneral("The database dump '" + path + "' is not a regular file.");
    if (DetectDumpFormat(fd.Get(), path) == DumpFormat::Container) {
        const DumpReader reader(fd.Get(), path);
        // A container is checked within the database its own index names.
        VerifyContainer(reader, {reader.Index().database, {}});
        return;
    }
    // The completion line is checked before the statement pass, which reads the whole file.
    CheckCompletionLine(fd.Get(), path, st.st_size);
    // The scope's database comes from the header in the first 1024 bytes after the sandbox line;
    // if none is found it stays empty.
    VerifySqlDump(fd.Get(), path, {HeaderDatabase(AfterSandboxLine(ReadHead(fd.Get(), path, 1024))), {}});
}

}  // namespace ZRDB

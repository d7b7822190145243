// Whether a database dump file of the suite's dump tool is complete, intact
// and holds only what the load runs. A dump cut short (a full disk, a
// killed tool, a damaged copy), altered, of another kind, or holding
// statements outside the dump tool's own must be found before a restore
// drops the database it would replace.
//
// Two formats, told apart by their first bytes: the dump file of
// dump_container.h, and the single SQL file of the dump tool's earlier
// versions (written by the MariaDB dump client; it starts with that
// client's header and ends with its completion line).
#pragma once

#include <string>

#include "dump/dump_container.h"
#include "dump/statement_rules.h"

namespace ZRDB {

enum class DumpFormat { Container, SqlScript };

// The format of the open file from its first bytes; ZRSTD 1184 naming the
// file when it is neither.
DumpFormat DetectDumpFormat(int fd, const std::string& path);

// Raises ZRSTD 1184 naming the file and what is wrong unless the file is a
// complete dump that passes every check of the load before its first write
// (header, trailer, index and the digest of every block of a dump file; the
// completion line of a single SQL dump; in both, every statement under the
// load's rules, with the system schemas as the databases it may not reach).
// It reads the whole file.
void CheckDumpComplete(const std::string& path);

// The load's checks before its first write, within `scope`.
void VerifyContainer(const DumpReader& reader, const DumpScope& scope);
// Reads the open file from its start; the position is left anywhere.
void VerifySqlDump(int fd, const std::string& path, const DumpScope& scope);

// Checks a container object's statement and session settings; the facts
// must match the object (its kind, name and table).
void CheckDumpObject(const DumpObject& object, const DumpScope& scope);

}  // namespace ZRDB

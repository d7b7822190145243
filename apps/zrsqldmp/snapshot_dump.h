// The rows of a database read by several connections that share one
// consistent snapshot, written into a dump file as they come.
//
// One connection takes LOCK TABLES ... READ on every table of the database:
// it waits for transactions that have written to them and holds off new
// writes. While that lock is held, each reading connection starts a
// transaction WITH CONSISTENT SNAPSHOT, so all of them see the same
// committed state, and the tables without transactions (MyISAM, Aria,
// MEMORY, ARCHIVE) are read whole. Then the lock goes and the InnoDB tables
// are read from the snapshots, large ones in parts by ranges of an integer
// primary key. A login without the LOCK TABLES privilege gets one reading
// connection, whose snapshot is consistent on its own.
#pragma once

#include <cstdint>
#include <string>

#include "database_schema.h"
#include "dump/dump_container.h"
#include "db/db_tool.h"
#include "db/mysql_settings.h"

namespace ZRSQLDMP {

struct DataSummary {
    std::uint64_t rows = 0;
    std::uint64_t blocks = 0;
    unsigned connections = 0;
    std::uint64_t lockedMs = 0;  // how long the tables were locked
};

// Sets a session up for reading: sql_mode '', UTC, repeatable read, no
// statement time limit, generous network time-outs, a 60 s lock wait.
void ConfigureDumpSession(ZRDB::MySqlSession& session);

// Reads every table's rows into `writer`, with `coordinator` (set up as
// above) holding the lock. `tableEntries[i]` is the entry number of
// schema.tables[i] in the dump file. `progress` counts in the tables' sizes
// as the server reported them (TableSizes): a part read counts its share
// of its table, a part being read what it has read so far, up to that share.
DataSummary DumpTableRows(const ZRDB::MySqlSettings& settings, ZRDB::MySqlSession& coordinator, const DatabaseSchema& schema,
                          const std::vector<std::uint32_t>& tableEntries, ZRDB::DumpWriter& writer, unsigned connections,
                          ZRDB::ToolProgress& progress);

// The sum of the tables' sizes as the server reported them before the dump.
std::uint64_t TableSizes(const DatabaseSchema& schema);

}  // namespace ZRSQLDMP

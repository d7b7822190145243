// Loading a checked dump into the sessions' current database.
//
// A dump file: the tables are created by all sessions at once, then their
// rows are inserted in parts (each part's blocks in order by one session,
// one transaction per block, the largest parts first), with prepared
// statements run for many rows at once, so no value is ever read as SQL;
// then routines, views, triggers and events are created in the dump's
// order by one session. No trigger exists while rows are inserted.
//
// A single SQL dump: its statements run one after the other on one session,
// each checked again just before it runs, so a file changed since the check
// can run nothing the rules refuse.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dump/dump_container.h"
#include "db/db_tool.h"
#include "db/mysql_session.h"
#include "dump/statement_rules.h"

namespace ZRCMDBRS {

using Sessions = std::vector<std::unique_ptr<ZRDB::MySqlSession>>;

// Gives a session the settings the load starts from: kLoadSqlMode, UTC, no
// key checks, no statement time limit, utf8mb4.
void ConfigureLoadSession(ZRDB::MySqlSession& session);

struct LoadSummary {
    std::uint64_t statements = 0;  // objects created or statements run
    std::uint64_t rows = 0;
};

// `progress` counts the bytes of the rows blocks loaded, of all of the file's.
LoadSummary LoadContainer(const ZRDB::DumpReader& reader, const ZRDB::DumpScope& scope, Sessions& sessions,
                          ZRDB::ToolProgress& progress);
LoadSummary LoadSqlDump(int fd, const std::string& path, const ZRDB::DumpScope& scope, ZRDB::MySqlSession& session);

}  // namespace ZRCMDBRS

// The objects of the database the dump tool writes: its tables (with the
// columns whose values it dumps and the key it splits large tables by) and
// its views, routines, triggers and events, each as the CREATE statement a
// load runs, without DEFINER, checked against the load's rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dump/dump_container.h"
#include "db/mysql_session.h"
#include "dump/statement_rules.h"

namespace ZRSQLDMP {

struct DumpTable {
    ZRDB::DumpObject object;  // CREATE TABLE and the dumped columns
    std::string engine;
    bool transactional = false;   // InnoDB: read from the snapshot
    std::uint64_t dataLength = 0; // the server's estimate, to plan the parts
    std::string splitColumn;      // an integer first column of the primary key, or ""
};

struct DatabaseSchema {
    std::vector<DumpTable> tables;
    // Routines, views (each after the views it reads), triggers (in the
    // order they fire) and events: the order a load creates them in.
    std::vector<ZRDB::DumpObject> objects;
};

// Reads the schema of the session's current database. Anything the load
// would refuse, or that this tool cannot dump (sequences, packages), raises
// ZRSTD 1184 naming the object and the reason.
DatabaseSchema ReadDatabaseSchema(ZRDB::MySqlSession& session, const std::string& database, const ZRDB::DumpScope& scope);

}  // namespace ZRSQLDMP

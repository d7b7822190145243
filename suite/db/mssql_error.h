// The errors of a SQL Server connection: the diagnostic records of a failed
// driver call become one "ZRDB" error with a fixed classification (broken
// connection, cannot connect, deadlock, damaged database, ...). Trace
// module "ZRDBADO".
#pragma once

#include <source_location>
#include <string>
#include <vector>

#include "std/error.h"

namespace ZRDB {

// One diagnostic record as the driver listed it.
struct DiagRecord {
    std::string sqlState;
    long native = 0;
    std::string text;
};

struct SqlServerFailure {
    std::vector<DiagRecord> records;
    bool opening = false;  // the failed call was opening the connection
    bool alive = true;     // the connection still ran "SELECT 0" afterwards
};

struct ConvertedError {
    ZRSTD::Error error;
    bool broken = false;  // the connection is lost: open a new one
};

// Records whose state starts with "01" are warnings and are passed over.
// The error carries the first server error number and the first state of
// the real records and their texts ("{state} text;" each, a state once).
// Besides the error it may report "Database error occurred: ..." to the
// event log (unless `quiet`), publish "ZRDB_DBMS_CONN_BROKEN" when the
// connection broke, and set the server flag "ZRDBADO_DbCorrupt" for a
// damaged database. `traceLevel` above 0 traces the error at that level.
ConvertedError ConvertSqlServerError(const SqlServerFailure& failure, int traceLevel, bool quiet,
                                     std::source_location where = std::source_location::current());

}  // namespace ZRDB

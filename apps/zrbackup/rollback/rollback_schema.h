// The safety copy of a MySQL database without a dump: its tables are moved
// into a rollback schema on the same server in one RENAME TABLE, which
// takes milliseconds whatever their size, and the restore then drops and
// loads the database as it always does. Views, routines, triggers and
// events cannot follow the tables into another schema: they are saved
// first by the dump tool in a file of their own and loaded back beside the
// tables when the copy is put back.
//
// The copy's journal entry ("form": "schema") names the schema, the
// database's character set and collation and the objects file. It is
// written before the tables move, and the move is one statement, so at
// every moment the tables are all in the database or all in the schema:
// putting the copy back starts by looking which.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/progress.h"
#include "record/flow_data.h"

namespace ZRBK {

// Gets the move ready: checks that every table can move, that the schema's
// name is free, saves the objects into the copy and creates the (empty)
// schema. Returns the journal entry, or nothing (traced why) when the move
// cannot be used here and the database is to be dumped instead: no table,
// a table the rename cannot move, an account that may not create the
// schema, or any other failure. `folder` is the copy's folder.
std::optional<nlohmann::json> PrepareTableMove(Reporter& reporter, FlowData& flow, const std::string& folder);

// Drops the database's triggers (which keep a table in its schema) and
// moves its tables into the schema, in one statement.
void MoveTablesAside(FlowData& flow, const nlohmann::json& entry);

// Puts the database back as the copy holds it: when the tables are in the
// schema, the database is made again with its character set and they move
// back; when they never left (or came back already), the objects left in
// it go. Then the saved objects are loaded and the schema dropped. May run
// again after it was cut short.
void PutTablesBack(Reporter& reporter, FlowData& flow, const std::string& folder, const nlohmann::json& entry);

// Drops the schema of a copy that is removed (nothing of the database's
// own is in it any more, or the copy is no longer wanted).
void DropRollbackSchema(FlowData& flow, const nlohmann::json& entry);

// Drops the schema a copy in `folder` made before a run was killed,
// ahead of its journal: no table had moved into it then, so only an empty
// one goes.
void DropLeftRollbackSchema(FlowData& flow, const std::string& folder);

// What the schema's tables take on the server (data and index length).
std::uint64_t RollbackSchemaBytes(FlowData& flow, const nlohmann::json& entry);

}  // namespace ZRBK

/*
 * Keeps a MySQL database's safety copy as a rollback schema on the same server instead of a dump.
 * A Session holds one connection and its lock, quoting names and text through the flow's literals.
 * PrepareTableMove checks the tables and the schema name, dumps the other objects and creates the
 * empty schema, returning the journal entry. MoveTablesAside and PutTablesBack then move the
 * tables out and back, and every function taking an entry first passes its schema name through
 * SchemaOf. Each Session's scope ends before a dump or load runs.
 */
#include "rollback/rollback_schema.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <vector>

#include "common/module.h"
#include "database/process_sql.h"
#include "std/error.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

constexpr const char* kSchemaPrefix = "zrbackup_rollback_";
constexpr const char* kObjectsFile = "database-objects.dump";
// MySQL's longest identifier: SchemaNameFor cuts to it and SchemaOf refuses anything longer.
constexpr std::size_t kMaxIdentifier = 64;

// Engines whose tables RENAME TABLE moves to another schema by renaming
// their files; anything else is dumped.
const std::set<std::string>& MovableEngines() {
    static const std::set<std::string> engines = {"InnoDB", "Aria", "MyISAM"};
    return engines;
}

// The schema's name: the prefix and the copy's own time stamp, in letters,
// digits and underscores only. Never a name from anywhere else.
std::string SchemaNameFor(const std::string& folder) {
    std::string name = kSchemaPrefix;
    // Each byte that is not a letter or digit becomes '_', letters are lowered: a folder named
    // "AB-1#c" gives "zrbackup_rollback_ab_1_c".
    for (char c : std::filesystem::path(folder).filename().string())
        name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '_';
    // The 18-character prefix leaves 46 characters for the folder's name; two names that agree up
    // to the cut give one schema, which SchemaExists in PrepareTableMove then refuses.
    return name.substr(0, kMaxIdentifier);
}

// The schema a journal names, checked to be one this program made: a
// changed journal cannot make it drop or read any other.
std::string SchemaOf(const nlohmann::json& entry) {
    const std::string name = entry.value("schema", "");
    // Accepts exactly the shapes SchemaNameFor yields from a non-empty folder name; a missing
    // "schema" reads as "" and fails the first test.
    const bool ours = name.size() > std::string(kSchemaPrefix).size() && name.size() <= kMaxIdentifier &&
                      name.starts_with(kSchemaPrefix) &&
                      std::all_of(name.begin(), name.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'; });
    if (!ours) ZRSTD::ThrowGeneral("The safety copy names no rollback schema of this program ('" + name + "').");
    return name;
}

class Session {
public:
    // The members are built in declaration order, so m_lock is made from m_connection only after
    // it is set.
    explicit Session(FlowData& flow) : m_flow(flow), m_connection(GetConnection(flow)), m_lock(*m_connection) {}

    std::string Id(const std::string& name) { return GetLiterals(m_flow).MakeIdentifier(name); }
    std::string Text(const std::string& text) { return GetLiterals(m_flow).MakeStringLiteral(text, true); }
    void Run(const std::string& sql) { m_connection->ExecuteStatement(sql); }

    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        for (auto rs = m_connection->ExecuteQuery(sql); !rs->IsEOF(); rs->MoveNext()) {
            std::vector<std::string> row;
            // A NULL field reads as "".
            for (std::size_t i = 0; i < rs->GetFieldCount(); ++i) row.push_back(rs->GetField(i).value_or(""));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    bool SchemaExists(const std::string& schema) {
        return !Rows("SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + Text(schema)).empty();
    }

    std::vector<std::string> Tables(const std::string& schema) {
        std::vector<std::string> names;
        for (const auto& row : Rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + Text(schema) +
                                    " AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME"))
            names.push_back(row[0]);
        return names;
    }

    // All tables from one schema to the other in one statement: it moves
    // all or none.
    void MoveTables(const std::string& from, const std::string& to) {
        std::string sql;
        for (const auto& table : Tables(from))
            sql += (sql.empty() ? "RENAME TABLE " : ", ") + Id(from) + "." + Id(table) + " TO " + Id(to) + "." + Id(table);
        // A schema with no base table runs no statement.
        if (!sql.empty()) Run(sql);
    }

    void DropTriggers(const std::string& schema) {
        for (const auto& row : Rows("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + Text(schema)))
            Run("DROP TRIGGER IF EXISTS " + Id(schema) + "." + Id(row[0]));
    }

    // The objects the copy saved apart from the tables, so that loading
    // them again meets no name in use.
    void DropObjects(const std::string& schema) {
        DropTriggers(schema);
        for (const auto& row : Rows("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + Text(schema)))
            Run("DROP VIEW IF EXISTS " + Id(schema) + "." + Id(row[0]));
        for (const auto& row : Rows("SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
                                    Text(schema))) {
            // The type goes into the statement unquoted, so only these two values are let through.
            if (row[1] != "FUNCTION" && row[1] != "PROCEDURE") continue;
            Run("DROP " + row[1] + " IF EXISTS " + Id(schema) + "." + Id(row[0]));
        }
        for (const auto& row : Rows("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + Text(schema)))
            Run("DROP EVENT IF EXISTS " + Id(schema) + "." + Id(row[0]));
    }

private:
    FlowData& m_flow;
    ZRDB::DbConnectionPtr m_connection;
    ZRDB::AutoUnlock m_lock;
};

// Why the tables cannot move, or "" when they can.
std::string WhyNotMovable(Session& db, const std::string& database) {
    bool anyTable = false;
    for (const auto& row : db.Rows("SELECT TABLE_NAME, TABLE_TYPE, ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                   db.Text(database))) {
        // Views are left to the objects dump, so a database holding only views ends with "no
        // table".
        if (row[1] == "VIEW") continue;
        if (row[1] != "BASE TABLE") return "the table '" + row[0] + "' is of the type " + row[1];
        // The first table that fails decides the reason; "" comes back only when at least one base
        // table exists and every one has a listed engine.
        if (!MovableEngines().count(row[2])) return "the table '" + row[0] + "' has the engine " + row[2];
        anyTable = true;
    }
    return anyTable ? "" : "the database has no table";
}

}  // namespace

std::optional<nlohmann::json> PrepareTableMove(Reporter& reporter, FlowData& flow, const std::string& folder) {
    // Worked out before the try so the catch can drop the same schema.
    const std::string schema = SchemaNameFor(folder);
    bool created = false;
    try {
        nlohmann::json entry;
        {
            Session db(flow);
            const std::string database = flow.wstrDbName;
            if (const std::string why = WhyNotMovable(db, database); !why.empty()) {
                ZRSTD::Trace(1, kModule, "Safety copy: the database is dumped, its tables cannot move: {}", why);
                return std::nullopt;
            }
            // A schema of this name that already exists is not this call's to use or drop, so the
            // move is given up.
            if (db.SchemaExists(schema)) {
                ZRSTD::Trace(1, kModule, "Safety copy: the database is dumped, the schema '{}' exists already", schema);
                return std::nullopt;
            }
            const auto facts = db.Rows(
                "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                db.Text(database));
            // Thrown into the catch below, which turns it into a dump.
            if (facts.empty()) ZRSTD::ThrowGeneral("The database '" + database + "' is gone.");
            entry = {{"type", "MYSQL"}, {"existed", true},     {"form", "schema"},          {"schema", schema},
                     {"charset", facts[0][0]}, {"collation", facts[0][1]}, {"objects", kObjectsFile}};
        }
        // The objects are dumped before the schema exists, so a failing dump leaves nothing on the
        // server.
        DumpMySqlObjects(reporter, flow, ZRSTD::JoinPath(folder, kObjectsFile), folder);
        Session db(flow);
        db.Run("CREATE DATABASE " + db.Id(schema) + " DEFAULT CHARACTER SET " + db.Id(entry["charset"]) + " COLLATE " +
               db.Id(entry["collation"]));
        // Set only once CREATE succeeds; since the name was free before, the catch then drops only
        // a schema this call made.
        created = true;
        ZRSTD::Trace(1, kModule, "Safety copy: the database's tables move into the schema '{}'", schema);
        return entry;
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "PrepareTableMove");
        ZRSTD::Trace(1, kModule, "Safety copy: the database is dumped, its tables could not be made ready to move");
        if (created) {
            try {
                Session db(flow);
                db.Run("DROP DATABASE IF EXISTS " + db.Id(schema));
            } catch (...) {
                // A schema that cannot be dropped is only traced; DropLeftRollbackSchema may
                // remove it later while it is empty.
                ZRSTD::SayCurrentFailure(1, kModule, "PrepareTableMove");
            }
        }
        return std::nullopt;
    }
}

void MoveTablesAside(FlowData& flow, const nlohmann::json& entry) {
    const std::string schema = SchemaOf(entry);
    Session db(flow);
    // The move passes the seam of the run's operations like a folder's.
    ZRSTD::CheckIo(ZRSTD::IoOp::kRename, "database " + flow.wstrDbName + " -> " + schema);
    // Triggers go before the rename, which they would otherwise hold back; the objects dump keeps
    // them.
    db.DropTriggers(flow.wstrDbName);
    db.MoveTables(flow.wstrDbName, schema);
}

void PutTablesBack(Reporter& reporter, FlowData& flow, const std::string& folder, const nlohmann::json& entry) {
    const std::string schema = SchemaOf(entry);
    const std::string database = flow.wstrDbName;
    {
        Session db(flow);
        // Tables still in the schema mean the move happened and did not come back: the database is
        // made again from the journal's character set and collation, "" when the entry lacks them.
        if (!db.Tables(schema).empty()) {
            db.Run("DROP DATABASE IF EXISTS " + db.Id(database));
            db.Run("CREATE DATABASE " + db.Id(database) + " DEFAULT CHARACTER SET " + db.Id(entry.value("charset", "")) +
                   " COLLATE " + db.Id(entry.value("collation", "")));
            db.MoveTables(schema, database);
        } else if (db.SchemaExists(database)) {
            db.DropObjects(database);
        } else {
            ZRSTD::ThrowGeneral("The tables of the database are neither in the database nor in the schema '" + schema + "'.");
        }
    }
    // The load runs with this function's connection already closed, once the tables stand in the
    // database.
    LoadMySqlInto(reporter, ZRSTD::JoinPath(folder, kObjectsFile), folder);
    // Dropped last: a run cut short before here finds the tables in the database and takes the
    // second branch again.
    DropRollbackSchema(flow, entry);
}

void DropRollbackSchema(FlowData& flow, const nlohmann::json& entry) {
    const std::string schema = SchemaOf(entry);
    Session db(flow);
    db.Run("DROP DATABASE IF EXISTS " + db.Id(schema));
}

void DropLeftRollbackSchema(FlowData& flow, const std::string& folder) {
    const std::string schema = SchemaNameFor(folder);
    Session db(flow);
    // Any table of any type in the schema keeps it, so only a schema that holds nothing is
    // dropped.
    if (!db.SchemaExists(schema) || !db.Rows("SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + db.Text(schema)).empty())
        return;
    ZRSTD::Trace(1, kModule, "Dropping the empty schema '{}' of an incomplete safety copy", schema);
    db.Run("DROP DATABASE IF EXISTS " + db.Id(schema));
}

std::uint64_t RollbackSchemaBytes(FlowData& flow, const nlohmann::json& entry) {
    Session db(flow);
    const auto rows = db.Rows("SELECT COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH), 0) FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                              db.Text(SchemaOf(entry)));
    // COALESCE makes an empty schema read as "0", so stoull gets a number.
    return rows.empty() ? 0 : std::stoull(rows[0][0]);
}

}  // namespace ZRBK

#include "database_schema.h"

#include <algorithm>
#include <map>
#include <set>

#include "dump/dump_check.h"
#include "dump/sql_lexer.h"
#include "std/error.h"

namespace ZRSQLDMP {
namespace {

using ZRDB::DumpEntryKind;
using ZRDB::DumpObject;
using Rows = std::vector<ZRDB::MySqlSession::Row>;

const std::string& Field(const ZRDB::MySqlSession::Row& row, std::size_t i, const std::string& what) {
    if (i >= row.size() || !row[i])
        ZRSTD::ThrowGeneral("The definition of " + what + " cannot be read: the database login may lack the privilege to see it.");
    return *row[i];
}

// Values of these types go back as bytes.
bool IsBinaryType(const std::string& type) {
    static const std::set<std::string> binary = {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob", "bit",
                                                 "geometry", "point", "linestring", "polygon", "multipoint",
                                                 "multilinestring", "multipolygon", "geometrycollection"};
    return binary.count(type) > 0;
}

bool IsIntegerType(const std::string& type) {
    return type == "tinyint" || type == "smallint" || type == "mediumint" || type == "int" || type == "bigint";
}

// The object's statement as the load runs it: without DEFINER, checked.
void Finish(DumpObject& object, const ZRDB::DumpScope& scope) {
    std::string stripped;
    if (ZRDB::StripDefiner(object.statement, ZRDB::LexModeOf(object.sqlMode), stripped)) object.statement = stripped;
    try {
        ZRDB::CheckDumpObject(object, scope);
    } catch (const ZRSTD::Error& e) {
        ZRSTD::ThrowGeneral("The " + std::string(ZRDB::DumpEntryKindName(object.kind)) + " '" + object.name +
                            "' cannot be dumped so that a restore loads it: " +
                            (e.Params().empty() ? std::string(e.what()) : e.Params()[0]) + ".");
    }
}

// Views in an order where each comes after the views its definition names.
std::vector<DumpObject> OrderViews(std::vector<DumpObject> views) {
    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < views.size(); ++i) byName[views[i].name] = i;
    std::vector<std::set<std::size_t>> uses(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        ZRDB::SqlLexer lexer(views[i].statement, ZRDB::LexModeOf(views[i].sqlMode));
        ZRDB::SqlToken t;
        while (lexer.Next(t) == ZRDB::SqlLexer::Step::Token) {
            if (t.kind != ZRDB::SqlTokenKind::QuotedName && t.kind != ZRDB::SqlTokenKind::Word) continue;
            auto it = byName.find(t.Name());
            if (it != byName.end() && it->second != i) uses[i].insert(it->second);
        }
    }
    std::vector<DumpObject> ordered;
    std::vector<bool> done(views.size(), false);
    while (ordered.size() < views.size()) {
        bool progress = false;
        for (std::size_t i = 0; i < views.size(); ++i) {
            if (done[i] || !std::all_of(uses[i].begin(), uses[i].end(), [&](std::size_t u) { return done[u]; })) continue;
            done[i] = progress = true;
            ordered.push_back(views[i]);
        }
        // A name that only looks like a view (a column called like one)
        // can close a circle: the rest keeps its name order.
        if (!progress)
            for (std::size_t i = 0; i < views.size(); ++i)
                if (!done[i]) {
                    done[i] = true;
                    ordered.push_back(views[i]);
                    break;
                }
    }
    return ordered;
}

}  // namespace

DatabaseSchema ReadDatabaseSchema(ZRDB::MySqlSession& session, const std::string& database, const ZRDB::DumpScope& scope) {
    const std::string db = session.Quote(database);
    DatabaseSchema schema;

    std::map<std::string, std::vector<ZRDB::DumpColumn>> columns;
    std::map<std::string, std::map<std::string, std::string>> types;
    for (const auto& row : session.Query("SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, IS_GENERATED FROM information_schema.COLUMNS "
                                         "WHERE TABLE_SCHEMA = " + db + " ORDER BY TABLE_NAME, ORDINAL_POSITION")) {
        const std::string& table = Field(row, 0, "a column");
        types[table][Field(row, 1, "a column")] = Field(row, 2, "a column");
        // Generated values are computed again when the rows are loaded.
        if (Field(row, 3, "a column") == "ALWAYS") continue;
        columns[table].push_back({*row[1], IsBinaryType(*row[2]) ? ZRDB::ColumnKind::Binary : ZRDB::ColumnKind::Text});
    }
    std::map<std::string, std::string> primaryFirst;
    for (const auto& row : session.Query("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = " +
                                         db + " AND INDEX_NAME = 'PRIMARY' AND SEQ_IN_INDEX = 1"))
        primaryFirst[Field(row, 0, "a key")] = Field(row, 1, "a key");

    for (const auto& row : session.Query("SELECT TABLE_NAME, TABLE_TYPE, ENGINE, DATA_LENGTH FROM information_schema.TABLES "
                                         "WHERE TABLE_SCHEMA = " + db + " ORDER BY TABLE_NAME")) {
        const std::string& name = Field(row, 0, "a table");
        const std::string& type = Field(row, 1, "the table '" + name + "'");
        if (type == "VIEW") continue;
        if (type != "BASE TABLE" && type != "SYSTEM VERSIONED")
            ZRSTD::ThrowGeneral("The database holds '" + name + "' of the type " + type + ", which the dump tool does not dump.");
        DumpTable table;
        table.object.kind = DumpEntryKind::Table;
        table.object.name = name;
        table.object.sqlMode = ZRDB::kLoadSqlMode;
        table.object.columns = columns[name];
        table.engine = row[2].value_or("");
        table.transactional = table.engine == "InnoDB";
        table.dataLength = row[3] ? std::stoull(*row[3]) : 0;
        if (auto key = primaryFirst.find(name); key != primaryFirst.end() && IsIntegerType(types[name][key->second]))
            table.splitColumn = key->second;
        const auto create = session.Query("SHOW CREATE TABLE " + ZRDB::QuoteIdentifier(name));
        table.object.statement = Field(create.at(0), 1, "the table '" + name + "'");
        Finish(table.object, scope);
        schema.tables.push_back(std::move(table));
    }

    // Functions first: views and triggers may call them.
    for (const auto& row : session.Query("SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
                                         db + " ORDER BY ROUTINE_TYPE, ROUTINE_NAME")) {
        const std::string& name = Field(row, 0, "a routine");
        const std::string& type = Field(row, 1, "the routine '" + name + "'");
        if (type != "FUNCTION" && type != "PROCEDURE")
            ZRSTD::ThrowGeneral("The database holds the " + type + " '" + name + "', which the dump tool does not dump.");
        const std::string what = "the " + type + " '" + name + "'";
        const auto show = session.Query("SHOW CREATE " + type + " " + ZRDB::QuoteIdentifier(name));
        DumpObject object{DumpEntryKind::Routine, name, Field(show.at(0), 2, what), Field(show.at(0), 1, what),
                          Field(show.at(0), 3, what), Field(show.at(0), 4, what), {}, {}, {}};
        Finish(object, scope);
        schema.objects.push_back(std::move(object));
    }

    std::vector<DumpObject> views;
    for (const auto& row : session.Query("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + db +
                                         " ORDER BY TABLE_NAME")) {
        const std::string& name = Field(row, 0, "a view");
        const std::string what = "the view '" + name + "'";
        // A view whose tables are gone still shows its definition, but no
        // restore could create it again.
        session.Query("SHOW COLUMNS FROM " + ZRDB::QuoteIdentifier(name));
        const auto show = session.Query("SHOW CREATE VIEW " + ZRDB::QuoteIdentifier(name));
        DumpObject object{DumpEntryKind::View, name, Field(show.at(0), 1, what), "", Field(show.at(0), 2, what),
                          Field(show.at(0), 3, what), {}, {}, {}};
        Finish(object, scope);
        views.push_back(std::move(object));
    }
    for (auto& view : OrderViews(std::move(views))) schema.objects.push_back(std::move(view));

    for (const auto& row : session.Query("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS "
                                         "WHERE TRIGGER_SCHEMA = " + db +
                                         " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER")) {
        const std::string& name = Field(row, 0, "a trigger");
        const std::string what = "the trigger '" + name + "'";
        const auto show = session.Query("SHOW CREATE TRIGGER " + ZRDB::QuoteIdentifier(name));
        DumpObject object{DumpEntryKind::Trigger, name, Field(show.at(0), 2, what), Field(show.at(0), 1, what),
                          Field(show.at(0), 3, what), Field(show.at(0), 4, what), Field(row, 1, what), {}, {}};
        Finish(object, scope);
        schema.objects.push_back(std::move(object));
    }

    for (const auto& row : session.Query("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + db +
                                         " ORDER BY EVENT_NAME")) {
        const std::string& name = Field(row, 0, "an event");
        const std::string what = "the event '" + name + "'";
        const auto show = session.Query("SHOW CREATE EVENT " + ZRDB::QuoteIdentifier(name));
        DumpObject object{DumpEntryKind::Event, name, Field(show.at(0), 3, what), Field(show.at(0), 1, what),
                          Field(show.at(0), 4, what), Field(show.at(0), 5, what), {}, Field(show.at(0), 2, what), {}};
        Finish(object, scope);
        schema.objects.push_back(std::move(object));
    }
    return schema;
}

}  // namespace ZRSQLDMP

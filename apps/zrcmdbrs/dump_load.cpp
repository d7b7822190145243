#include "dump_load.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dump/dump_check.h"
#include "dump/sql_dump_reader.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRCMDBRS {
namespace {

using ZRDB::DumpEntry;
using ZRDB::DumpEntryKind;
using ZRDB::DumpObject;

// How many bytes of values one bulk execution sends at most (or half the
// server's packet limit, if that is less).
constexpr std::size_t kBatchBytes = 2u << 20;

// Runs `work(session, item)` for items 0..count-1 on all sessions at once;
// the first failure stops the others and is raised.
void InParallel(Sessions& sessions, std::size_t count, const std::function<void(ZRDB::MySqlSession&, std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (auto& session : sessions) {
        threads.emplace_back([&, s = session.get()] {
            try {
                for (std::size_t i = next++; i < count && !failed; i = next++) work(*s, i);
            } catch (...) {
                std::lock_guard guard(lock);
                if (!failed.exchange(true)) error = std::current_exception();
            }
        });
    }
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

// Creates an object under the settings it was defined with, then returns
// the session to the load's own settings.
void CreateObject(ZRDB::MySqlSession& session, const DumpObject& object) {
    std::string set = "SET SESSION sql_mode = " + session.Quote(object.sqlMode) +
                      ", character_set_client = " + session.Quote(object.charsetClient) +
                      ", collation_connection = " + session.Quote(object.collationConnection);
    if (object.kind == DumpEntryKind::Event) set += ", time_zone = " + session.Quote(object.timeZone);
    session.Execute(set);
    session.Execute(object.statement);
    ConfigureLoadSession(session);
}

// The table's rows blocks in parts: each part's blocks in file order.
struct Part {
    std::uint32_t table = 0;
    std::vector<const DumpEntry*> blocks;
    std::uint64_t bytes = 0;
};

}  // namespace

void ConfigureLoadSession(ZRDB::MySqlSession& session) {
    session.Execute(std::string("SET NAMES utf8mb4, SESSION sql_mode = '") + ZRDB::kLoadSqlMode +
                    "', time_zone = '+00:00', foreign_key_checks = 0, unique_checks = 0, max_statement_time = 0, "
                    "net_read_timeout = 3600, net_write_timeout = 3600");
}

LoadSummary LoadContainer(const ZRDB::DumpReader& reader, const ZRDB::DumpScope& scope, Sessions& sessions,
                          ZRDB::ToolProgress& progress) {
    LoadSummary summary;
    const auto& entries = reader.Index().entries;
    for (auto& session : sessions)
        if (!session->SupportsBulkInsert())
            ZRSTD::ThrowGeneral("The database server cannot run one statement for many rows (MariaDB 10.2 or later is needed).");
    const auto packet = sessions.front()->Query("SELECT @@max_allowed_packet");
    const std::size_t batch = std::min<std::size_t>(kBatchBytes, std::stoull(packet.at(0).at(0).value_or("0")) / 2);

    // Every object is read and checked again: what runs is what was checked.
    auto readChecked = [&](const DumpEntry& entry) {
        DumpObject object = reader.ReadObject(entry);
        ZRDB::CheckDumpObject(object, scope);
        return object;
    };

    std::vector<std::uint32_t> tables;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Part> byPart;
    std::vector<const DumpEntry*> objects;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const DumpEntry& e = entries[i];
        if (e.kind == DumpEntryKind::Table) tables.push_back(i);
        else if (e.kind == DumpEntryKind::Rows) {
            Part& part = byPart[{e.table, e.part}];
            part.table = e.table;
            part.blocks.push_back(&e);
            part.bytes += e.length;
        } else objects.push_back(&e);
    }

    std::map<std::uint32_t, DumpObject> tableObjects;
    std::mutex tablesLock;
    InParallel(sessions, tables.size(), [&](ZRDB::MySqlSession& session, std::size_t i) {
        DumpObject object = readChecked(entries[tables[i]]);
        CreateObject(session, object);
        std::lock_guard guard(tablesLock);
        tableObjects.emplace(tables[i], std::move(object));
    });
    summary.statements += tables.size();

    std::vector<Part> parts;
    for (auto& [key, part] : byPart) parts.push_back(std::move(part));
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.bytes > b.bytes; });
    std::atomic<std::uint64_t> rows{0};
    InParallel(sessions, parts.size(), [&](ZRDB::MySqlSession& session, std::size_t i) {
        const Part& part = parts[i];
        const DumpObject& table = tableObjects.at(part.table);
        std::vector<std::string> names;
        std::vector<bool> binary;
        for (const auto& c : table.columns) {
            names.push_back(c.name);
            binary.push_back(c.kind == ZRDB::ColumnKind::Binary);
        }
        ZRDB::MySqlBulkInsert insert(session, table.name, names, binary, batch);
        std::string block;
        for (const DumpEntry* entry : part.blocks) {
            reader.ReadBlock(*entry, block);
            ZRDB::RowReader values(block, names.size());
            std::uint64_t count = 0;
            session.Execute("START TRANSACTION");
            while (values.Next()) {
                insert.Add(values.Values());
                ++count;
            }
            insert.Flush();
            if (count != entry->rows)
                ZRSTD::ThrowGeneral("The database dump '" + reader.Path() + "' changed while it was loaded: a rows block of '" +
                                    table.name + "' does not hold the rows its index lists.");
            session.Execute("COMMIT");
            rows += count;
            progress.Add(entry->length);
        }
    });
    summary.rows = rows;

    // Routines, views, triggers, events: in that order, each kind in the
    // dump's order.
    std::stable_sort(objects.begin(), objects.end(), [](const DumpEntry* a, const DumpEntry* b) {
        auto rank = [](DumpEntryKind k) { return k == DumpEntryKind::Routine ? 0 : k == DumpEntryKind::View ? 1 : k == DumpEntryKind::Trigger ? 2 : 3; };
        return rank(a->kind) < rank(b->kind);
    });
    for (const DumpEntry* entry : objects) CreateObject(*sessions.front(), readChecked(*entry));
    summary.statements += objects.size();
    return summary;
}

LoadSummary LoadSqlDump(int fd, const std::string& path, const ZRDB::DumpScope& scope, ZRDB::MySqlSession& session) {
    LoadSummary summary;
    if (::lseek(fd, 0, SEEK_SET) != 0) ZRSTD::ThrowSystemError(errno, path);
    ZRDB::SqlDumpReader reader(fd, path);
    ZRDB::DumpSession rules(ZRDB::kLoadSqlMode);
    std::string_view statement;
    std::string stripped;
    while (reader.Next(statement, rules.Mode())) {
        const std::string_view text = ZRDB::StripDefiner(statement, rules.Mode(), stripped) ? std::string_view(stripped) : statement;
        try {
            ZRDB::CheckDumpStatement(text, rules, scope);
        } catch (const ZRSTD::Error&) {
            ZRSTD::ThrowGeneral("The database dump '" + path + "' changed while it was loaded: statement " +
                                std::to_string(reader.Number()) + " is one the load does not run.");
        }
        session.Execute(text);
        ++summary.statements;
    }
    return summary;
}

}  // namespace ZRCMDBRS

#include "snapshot_dump.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "db/db_error.h"
#include "db/mysql_session.h"
#include "std/error.h"
#include "std/trace.h"

namespace ZRSQLDMP {
namespace {

// A rows block is written once it holds this much; a table is read in
// parts of about this size, so that connections share large tables.
constexpr std::size_t kBlockTarget = 4u << 20;
constexpr std::uint64_t kPartTarget = 32u << 20;
constexpr std::uint64_t kMaxParts = 256;

struct Part {
    std::size_t table = 0;
    std::uint32_t number = 0;
    std::string where;
    std::uint64_t weight = 0;
};

std::string ToText(__int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string out;
    while (u) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return negative ? "-" + out : out;
}

bool ParseKey(const std::optional<std::string>& text, __int128& out) {
    if (!text) return false;
    const char* begin = text->data();
    const char* end = begin + text->size();
    if (!text->empty() && text->front() == '-') {
        long long v = 0;
        if (std::from_chars(begin, end, v).ptr != end) return false;
        out = v;
    } else {
        unsigned long long v = 0;
        if (std::from_chars(begin, end, v).ptr != end) return false;
        out = v;
    }
    return true;
}

// The parts of every table: a large table with an integer key in ranges of
// that key (the first and last open, so no row is missed whatever the
// bounds), every other table whole.
std::vector<Part> PlanParts(ZRDB::MySqlSession& session, const DatabaseSchema& schema) {
    std::vector<Part> parts;
    for (std::size_t t = 0; t < schema.tables.size(); ++t) {
        const DumpTable& table = schema.tables[t];
        const std::uint64_t count = std::min(kMaxParts, table.dataLength / kPartTarget + 1);
        __int128 low = 0, high = 0;
        if (count > 1 && !table.splitColumn.empty()) {
            const std::string key = ZRDB::QuoteIdentifier(table.splitColumn);
            const auto bounds = session.Query("SELECT MIN(" + key + "), MAX(" + key + ") FROM " + ZRDB::QuoteIdentifier(table.object.name));
            if (!bounds.empty() && ParseKey(bounds[0][0], low) && ParseKey(bounds[0][1], high) && high - low >= static_cast<__int128>(count)) {
                __int128 from = low;
                for (std::uint64_t i = 0; i < count; ++i) {
                    const __int128 to = low + (high - low + 1) * static_cast<__int128>(i + 1) / static_cast<__int128>(count);
                    std::string where = " WHERE ";
                    if (i > 0) where += key + " >= " + ToText(from);
                    if (i > 0 && i + 1 < count) where += " AND ";
                    if (i + 1 < count) where += key + " < " + ToText(to);
                    parts.push_back({t, static_cast<std::uint32_t>(i), where, table.dataLength / count});
                    from = to;
                }
                continue;
            }
        }
        parts.push_back({t, 0, "", table.dataLength});
    }
    return parts;
}

// Reads parts on each connection of a set, largest first, until all are
// read or one connection failed.
class PartReader {
public:
    PartReader(const DatabaseSchema& schema, const std::vector<std::uint32_t>& entries, ZRDB::DumpWriter& writer,
               ZRDB::ToolProgress& progress)
        : m_schema(schema), m_entries(entries), m_writer(writer), m_progress(progress) {}

    void Run(std::vector<std::unique_ptr<ZRDB::MySqlSession>>& sessions, std::vector<Part> parts) {
        std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.weight > b.weight; });
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (auto& session : sessions) {
            threads.emplace_back([&, s = session.get()] {
                try {
                    for (std::size_t i = next++; i < parts.size() && !m_failed; i = next++) Read(*s, parts[i]);
                } catch (...) {
                    std::lock_guard guard(m_lock);
                    if (!m_failed.exchange(true)) m_error = std::current_exception();
                }
            });
        }
        for (auto& t : threads) t.join();
        if (m_error) std::rethrow_exception(m_error);
    }

    std::uint64_t Rows() const { return m_rows; }
    std::uint64_t Blocks() const { return m_blocks; }

private:
    void Read(ZRDB::MySqlSession& session, const Part& part) {
        const DumpTable& table = m_schema.tables[part.table];
        std::string select = "SELECT ";
        for (std::size_t i = 0; i < table.object.columns.size(); ++i)
            select += (i ? "," : "") + ZRDB::QuoteIdentifier(table.object.columns[i].name);
        select += " FROM " + ZRDB::QuoteIdentifier(table.object.name) + part.where;
        ZRSTD::Trace(4, "ZRSQLDMP", "reading '{}' part {}{}", table.object.name, part.number, part.where);
        const std::size_t columns = table.object.columns.size();
        std::string block;
        block.reserve(kBlockTarget + (1u << 20));
        std::uint64_t rows = 0, counted = 0;
        // What the part has read counts up to its share of the table's size.
        auto count = [&](std::uint64_t bytes) {
            bytes = std::min(bytes, part.weight - counted);
            counted += bytes;
            m_progress.Add(bytes);
        };
        auto flush = [&] {
            count(block.size());
            m_writer.AddRows(m_entries[part.table], part.number, rows, block);
            m_rows += rows;
            ++m_blocks;
            block.clear();
            rows = 0;
        };
        session.Stream(select, [&](char** values, const unsigned long* lengths) {
            // Another connection failed: this one stops too.
            if (m_failed) ZRSTD::ThrowGeneral("Stopped.");
            for (std::size_t i = 0; i < columns; ++i) {
                if (values[i]) ZRDB::AppendRowValue(block, values[i], lengths[i]);
                else ZRDB::AppendRowNull(block);
            }
            ++rows;
            if (block.size() >= kBlockTarget) flush();
        });
        if (rows > 0) flush();
        count(part.weight);
    }

    const DatabaseSchema& m_schema;
    const std::vector<std::uint32_t>& m_entries;
    ZRDB::DumpWriter& m_writer;
    ZRDB::ToolProgress& m_progress;
    std::atomic<bool> m_failed{false};
    std::mutex m_lock;
    std::exception_ptr m_error;
    std::atomic<std::uint64_t> m_rows{0}, m_blocks{0};
};

}  // namespace

std::uint64_t TableSizes(const DatabaseSchema& schema) {
    std::uint64_t total = 0;
    for (const auto& table : schema.tables) total += table.dataLength;
    return total;
}

void ConfigureDumpSession(ZRDB::MySqlSession& session) {
    // Values and definitions as the server keeps them, whatever sql_mode it
    // gives sessions (no padding, standard quoting), time stamps in UTC, no
    // statement time limit, and no time-out while a slow disk is written.
    session.Execute("SET SESSION sql_mode = '', time_zone = '+00:00', sql_quote_show_create = 1, max_statement_time = 0, "
                    "net_write_timeout = 3600, net_read_timeout = 3600, lock_wait_timeout = 60");
    session.Execute("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
}

DataSummary DumpTableRows(const ZRDB::MySqlSettings& settings, ZRDB::MySqlSession& coordinator, const DatabaseSchema& schema,
                          const std::vector<std::uint32_t>& tableEntries, ZRDB::DumpWriter& writer, unsigned connections,
                          ZRDB::ToolProgress& progress) {
    DataSummary summary;
    std::vector<Part> parts = PlanParts(coordinator, schema);
    std::vector<Part> underLock, snapshot;
    for (auto& part : parts) (schema.tables[part.table].transactional ? snapshot : underLock).push_back(std::move(part));

    // The reading connections are there before the lock is taken, so the
    // lock lasts only as long as starting their snapshots.
    std::vector<std::unique_ptr<ZRDB::MySqlSession>> sessions;
    for (unsigned i = 0; i < std::max(1u, connections); ++i) {
        sessions.push_back(std::make_unique<ZRDB::MySqlSession>(settings));
        ConfigureDumpSession(*sessions.back());
    }
    std::string lock;
    for (const auto& table : schema.tables) lock += (lock.empty() ? "LOCK TABLES " : ", ") + ZRDB::QuoteIdentifier(table.object.name) + " READ";
    bool locked = false;
    auto lockStart = std::chrono::steady_clock::now();
    if (!lock.empty()) {
        try {
            coordinator.Execute(lock);
            locked = true;
            lockStart = std::chrono::steady_clock::now();
        } catch (const ZRSTD::Error& e) {
            if (e.Module() == ZRDB::kModule && e.Code() == ZRDB::kErrorDeadlock)
                ZRSTD::ThrowGeneral("The tables of the database could not be locked for a consistent snapshot (" +
                                    ZRDB::ServerText(e) + "): another session holds a lock or a long transaction on them.");
            if (!ZRDB::IsPrivilegeError(e)) throw;
            ZRSTD::Trace(1, "ZRSQLDMP", "no LOCK TABLES privilege: one connection reads the whole database");
            sessions.resize(1);
        }
    }
    for (auto& session : sessions) session->Execute("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
    summary.connections = static_cast<unsigned>(sessions.size());
    PartReader reader(schema, tableEntries, writer, progress);
    reader.Run(sessions, std::move(underLock));
    if (locked) {
        coordinator.Execute("UNLOCK TABLES");
        summary.lockedMs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lockStart).count());
    }
    reader.Run(sessions, std::move(snapshot));
    summary.rows = reader.Rows();
    summary.blocks = reader.Blocks();
    return summary;
}

}  // namespace ZRSQLDMP

// zrsqldmp: writes a consistent dump of the server's MySQL/MariaDB database.
//
//   zrsqldmp [-tl N] (-o FILE | -fd 3) -a CONNECTION [-only objects] [-s HASHFILE] [-p PROGRESSFILE]
//
// CONNECTION is the server's connection settings, serialised and in Base64
// (the password in it locally protected; the tool opens its sessions itself,
// so the password never leaves its memory). The dump is a dump file
// (dump/dump_container.h) of the database's tables, rows, views, routines,
// triggers and events, read by several connections on one consistent
// snapshot (snapshot_dump.h); it names no database, so it loads into a
// database of any name. FILE appears only once the dump is complete.
// With "-fd 3" the dump goes onto the descriptor 3 the caller gave (a pipe
// it reads, to seal the dump as it comes) and no file is made: the caller
// takes the dump as complete only when the tool ends with 0.
// HASHFILE, when given, receives "<sha256> <size>" of FILE as it was
// written, so that the caller need not read the dump back to hash it.
// PROGRESSFILE, when given, says how far the dump has come, in the sizes
// the server reports for its tables (db/db_tool.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "database_schema.h"
#include "db/db_tool.h"
#include "dump/dump_container.h"
#include "db/mysql_session.h"
#include "db/mysql_settings.h"
#include "db/tool_params.h"
#include "snapshot_dump.h"
#include "std/error.h"
#include "std/file.h"
#include "std/unique_fd.h"

namespace {

// The databases a dump may not name: every other one on the server.
ZRDB::DumpScope ScopeOf(ZRDB::MySqlSession& session, const std::string& database) {
    ZRDB::DumpScope scope{database, {}};
    for (const auto& row : session.Query("SHOW DATABASES"))
        if (row.at(0) && *row[0] != database) scope.others.push_back(*row[0]);
    return scope;
}

// Writes the dump onto `fd`, named `shown` in failures. Returns the
// "<sha256> <size>" of what was written.
std::string WriteDump(const ZRDB::MySqlSettings& settings, int fd, const std::string& shown, ZRDB::ToolProgress& progress,
                      bool objectsOnly) {
    ZRDB::MySqlSession coordinator(settings);
    ZRSQLDMP::ConfigureDumpSession(coordinator);
    ZRSQLDMP::DatabaseSchema schema =
        ZRSQLDMP::ReadDatabaseSchema(coordinator, settings.database, ScopeOf(coordinator, settings.database));
    if (objectsOnly) schema.tables.clear();
    unsigned lockedTables = 0;
    for (const auto& table : schema.tables) lockedTables += table.transactional ? 0 : 1;
    ZRDB::ToolLog("zrsqldmp: {} tables ({} without transactions), {} views, routines, triggers and events", schema.tables.size(),
                  lockedTables, schema.objects.size());
    progress.SetTotal(ZRSQLDMP::TableSizes(schema));

    ZRDB::DumpWriter writer(fd, shown);
    std::vector<std::uint32_t> entries;
    for (const auto& table : schema.tables) entries.push_back(writer.AddObject(table.object));
    const ZRSQLDMP::DataSummary data =
        ZRSQLDMP::DumpTableRows(settings, coordinator, schema, entries, writer, ZRDB::ToolSessionCount(), progress);
    ZRDB::ToolLog("zrsqldmp: {} rows in {} blocks read by {} connections on one snapshot; the tables were locked for {} ms",
                  data.rows, data.blocks, data.connections, data.lockedMs);
    for (const auto& object : schema.objects) writer.AddObject(object);
    writer.Finish(settings.database, coordinator.ServerVersion());
    return writer.FileSha256() + " " + std::to_string(writer.Size());
}

// The dump into FILE: written under a partial name, on the disk before the
// rename publishes it.
std::string DumpToFile(const ZRDB::MySqlSettings& settings, const std::string& file, ZRDB::ToolProgress& progress,
                       bool objectsOnly) {
    const std::string partial = file + ".partial";
    try {
        ZRSTD::UniqueFd fd{::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (!fd) ZRSTD::ThrowSystemError(errno, partial);
        std::string hash = WriteDump(settings, fd.Get(), partial, progress, objectsOnly);
        if (::fsync(fd.Get()) != 0 || fd.Close() != 0) ZRSTD::ThrowSystemError(errno, partial);
        if (::rename(partial.c_str(), file.c_str()) != 0) ZRSTD::ThrowSystemError(errno, file);
        return hash;
    } catch (...) {
        ::unlink(partial.c_str());
        throw;
    }
}

int Dump(int argc, const char* const* argv) {
    const std::string file = ZRDB::ToolArgument(argc, argv, "-o");
    const std::string connection = ZRDB::ToolArgument(argc, argv, "-a");
    const std::string hashFile = ZRDB::ToolArgument(argc, argv, "-s");
    // The only descriptor a caller hands over.
    const bool toStream = ZRDB::ToolArgument(argc, argv, "-fd") == "3";
    const bool objectsOnly = ZRDB::ToolArgument(argc, argv, "-only") == "objects";
    if (file.empty() == !toStream || connection.empty()) {
        ZRDB::ToolLog("usage: zrsqldmp [-tl N] (-o FILE | -fd 3) -a CONNECTION [-only objects] [-s HASHFILE] [-p PROGRESSFILE]");
        return 2;
    }
    const std::string shown = toStream ? "descriptor 3" : file;
    ZRDB::MySqlSettings settings;
    ZRDB::ReadMySqlSettings(*ZRDB::DecodeToolParams(connection), settings);
    if (settings.database.empty()) ZRSTD::ThrowGeneral("The connection settings name no database.");
    ZRDB::ToolLog("zrsqldmp: dumping database '{}' ({}, login '{}') into '{}'", settings.database,
                  settings.socket.empty() ? settings.host + ":" + std::to_string(settings.port) : settings.socket,
                  settings.login, shown);

    const auto start = std::chrono::steady_clock::now();
    ZRDB::ToolProgress progress(argc, argv);
    const std::string hash = toStream ? WriteDump(settings, 3, shown, progress, objectsOnly)
                                        : DumpToFile(settings, file, progress, objectsOnly);
    progress.Finish();
    if (!hashFile.empty()) ZRSTD::WriteFileAtomically(hashFile, hash + "\n", 0600);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ZRDB::ToolLog("zrsqldmp: done, {} bytes in {} ms", hash.substr(hash.find(' ') + 1), ms.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return ZRDB::RunToolMain("zrsqldmp", argc, argv, [&] { return Dump(argc, argv); });
}

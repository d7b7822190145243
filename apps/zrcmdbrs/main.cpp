// zrcmdbrs: loads a dump written by zrsqldmp into the server's database.
//
//   zrcmdbrs [-tl N] -i FILE [-p PROGRESSFILE]
//
// The connection comes from the server's settings storage (section "87",
// "ZRSRV_CONNECTION_DATA"), the database is the server's database
// ("ZRSRV_DATABASENAME"); the caller has created it empty. The format is
// told by the file's content: a dump file of this version or a single SQL
// dump of the earlier ones. The whole dump is checked (completeness,
// digests, the statement rules of dump/statement_rules.h) before the first
// statement is sent; the tool then runs as "nobody", with local files
// disabled and nothing but checked statements and bound values sent.
// PROGRESSFILE, when given, says how much of a dump file's rows are loaded
// (db/db_tool.h); a single SQL dump says nothing there until it is done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "db/db_tool.h"
#include "dump/dump_check.h"
#include "db/mysql_session.h"
#include "db/mysql_settings.h"
#include "dump_load.h"
#include "least_privilege.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/unique_fd.h"

namespace {

int Load(int argc, const char* const* argv) {
    const std::string file = ZRDB::ToolArgument(argc, argv, "-i");
    if (file.empty()) {
        ZRDB::ToolLog("usage: zrcmdbrs [-tl N] -i FILE [-p PROGRESSFILE]");
        return 2;
    }
    // Opened before the tool gives up root's rights.
    ZRDB::ToolProgress progress(argc, argv);
    ZRSTD::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) ZRSTD::ThrowSystemError(errno, file);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, file);
    if (!S_ISREG(st.st_mode)) ZRSTD::ThrowGeneral("The database dump '" + file + "' is not a regular file.");

    auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                 ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    auto section = storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87");
    ZRDB::MySqlSettings settings;
    ZRDB::ReadMySqlSettings(*section->GetParams("ZRSRV_CONNECTION_DATA"), settings);
    const std::string database = section->GetString("ZRSRV_DATABASENAME");
    if (database.empty()) ZRSTD::ThrowGeneral("The server's settings name no database.");
    settings.database = database;
    ZRDB::ToolLog("zrcmdbrs: loading '{}' ({} bytes) into database '{}' ({}, login '{}')", file,
                  static_cast<long long>(st.st_size), database,
                  settings.socket.empty() ? settings.host + ":" + std::to_string(settings.port) : settings.socket,
                  settings.login);

    const auto start = std::chrono::steady_clock::now();
    const ZRDB::DumpFormat format = ZRDB::DetectDumpFormat(fd.Get(), file);
    // A single SQL dump runs on one session.
    const unsigned count = format == ZRDB::DumpFormat::Container ? ZRDB::ToolSessionCount() : 1u;
    ZRCMDBRS::Sessions sessions;
    for (unsigned i = 0; i < count; ++i) {
        sessions.push_back(std::make_unique<ZRDB::MySqlSession>(settings));
        ZRCMDBRS::ConfigureLoadSession(*sessions.back());
    }
    ZRDB::DumpScope scope{database, {}};
    for (const auto& row : sessions.front()->Query("SHOW DATABASES"))
        if (row.at(0) && *row[0] != database) scope.others.push_back(*row[0]);
    ZRDB::ToolLog("zrcmdbrs: reading the dump as '{}' with {} session(s), local files disabled",
                  ZRCMDBRS::GiveUpRootPrivileges(), count);

    ZRCMDBRS::LoadSummary summary;
    bool writing = false;
    try {
        if (format == ZRDB::DumpFormat::Container) {
            const ZRDB::DumpReader reader(fd.Get(), file);
            ZRDB::VerifyContainer(reader, scope);
            ZRDB::ToolLog("zrcmdbrs: a dump file of '{}' (server {}), {} blocks, checked", reader.Index().database,
                          reader.Index().server, reader.Index().entries.size());
            std::uint64_t rowsBytes = 0;
            for (const auto& entry : reader.Index().entries)
                if (entry.kind == ZRDB::DumpEntryKind::Rows) rowsBytes += entry.length;
            progress.SetTotal(rowsBytes);
            writing = true;
            summary = ZRCMDBRS::LoadContainer(reader, scope, sessions, progress);
        } else {
            ZRDB::VerifySqlDump(fd.Get(), file, scope);
            ZRDB::ToolLog("zrcmdbrs: a single SQL dump, checked");
            writing = true;
            summary = ZRCMDBRS::LoadSqlDump(fd.Get(), file, scope, *sessions.front());
        }
    } catch (...) {
        if (writing) ZRDB::ToolLog("zrcmdbrs: the load stopped part way; the database '{}' is incomplete", database);
        throw;
    }
    progress.Finish();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ZRDB::ToolLog("zrcmdbrs: {} statements and {} rows loaded", summary.statements, summary.rows);
    ZRDB::ToolLog("zrcmdbrs: done in {} ms", ms.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return ZRDB::RunToolMain("zrcmdbrs", argc, argv, [&] { return Load(argc, argv); });
}

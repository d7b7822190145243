// zrcmdbrs: loads a dump written by zrsqldmp into the server's database.
//
//   zrcmdbrs [-tl N] -i FILE
//
// The connection comes from the server's settings storage (section "87",
// "ZRSRV_CONNECTION_DATA"), the database is the server's database
// ("ZRSRV_DATABASENAME"); the caller has created it empty. The load stops at
// the first failing statement.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "db/db_tool.h"
#include "db/mysql_settings.h"
#include "db/option_file.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/process.h"

namespace {

int Load(int argc, const char* const* argv) {
    const std::string file = ZRDB::ToolArgument(argc, argv, "-i");
    if (file.empty()) {
        ZRDB::ToolLog("usage: zrcmdbrs [-tl N] -i FILE");
        return 2;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, file);

    auto storage = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                 ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    auto section = storage->Read("1093", "1.0.0.0", "87");
    ZRDB::MySqlSettings settings;
    ZRDB::ReadMySqlSettings(*section->GetParams("ZRSRV_CONNECTION_DATA"), settings);
    const std::string database = section->GetString("ZRSRV_DATABASENAME");
    if (database.empty()) ZRSTD::ThrowGeneral("The server's settings name no database.");
    ZRDB::ToolLog("zrcmdbrs: loading '{}' ({} bytes) into database '{}' ({}, login '{}')", file,
                  static_cast<long long>(st.st_size), database,
                  settings.socket.empty() ? settings.host + ":" + std::to_string(settings.port) : settings.socket,
                  settings.login);

    const auto start = std::chrono::steady_clock::now();
    ZRDB::ClientOptionFile options(settings);
    ZRSTD::ProcessRun run;
    run.argv = {"mariadb", options.Argument(), "--batch", "--binary-mode", "--database=" + database};
    run.input = file;
    // The wrapped tool stays in this tool's process group: whoever ends
    // this tool's group ends it too.
    run.ownGroup = false;
    const int code = ZRSTD::RunProcess(run).exitCode;
    if (code != 0) {
        ZRDB::ToolLog("FAILED: mariadb ended with exit code {}; the database is incomplete", code);
        return 1;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ZRDB::ToolLog("zrcmdbrs: done in {} ms", ms.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return ZRDB::RunToolMain("zrcmdbrs", argc, argv, [&] { return Load(argc, argv); });
}

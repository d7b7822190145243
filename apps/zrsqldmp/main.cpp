// zrsqldmp: writes a consistent dump of the server's MySQL/MariaDB database.
//
//   zrsqldmp [-tl N] -o FILE -a CONNECTION
//
// CONNECTION is the server's connection settings, serialised and in Base64
// (the password in it locally protected). The dump is taken in one
// transaction (a consistent snapshot of InnoDB tables) with routines,
// triggers and events, and holds no CREATE DATABASE or USE, so it loads into
// a database of any name. FILE appears only once the dump is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "db/db_tool.h"
#include "db/mysql_settings.h"
#include "db/option_file.h"
#include "db/tool_params.h"
#include "std/error.h"
#include "std/process.h"

namespace {

// Flushes a finished file to the disk, so the rename that follows never
// publishes a dump whose data is still only in memory.
void SyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        ZRSTD::ThrowSystemError(err, path);
    }
    ::close(fd);
}

int Dump(int argc, const char* const* argv) {
    const std::string file = ZRDB::ToolArgument(argc, argv, "-o");
    const std::string connection = ZRDB::ToolArgument(argc, argv, "-a");
    if (file.empty() || connection.empty()) {
        ZRDB::ToolLog("usage: zrsqldmp [-tl N] -o FILE -a CONNECTION");
        return 2;
    }
    ZRDB::MySqlSettings settings;
    ZRDB::ReadMySqlSettings(*ZRDB::DecodeToolParams(connection), settings);
    if (settings.database.empty()) ZRSTD::ThrowGeneral("The connection settings name no database.");
    ZRDB::ToolLog("zrsqldmp: dumping database '{}' ({}, login '{}') into '{}'", settings.database,
                  settings.socket.empty() ? settings.host + ":" + std::to_string(settings.port) : settings.socket,
                  settings.login, file);

    const auto start = std::chrono::steady_clock::now();
    const std::string partial = file + ".partial";
    ZRDB::ClientOptionFile options(settings);
    ZRSTD::ProcessRun run;
    run.argv = {"mariadb-dump", options.Argument(), "--single-transaction", "--routines", "--triggers", "--events",
                "--", settings.database};
    run.output = partial;
    // The wrapped tool stays in this tool's process group: whoever ends
    // this tool's group ends it too.
    run.ownGroup = false;
    const int code = ZRSTD::RunProcess(run).exitCode;
    if (code != 0) {
        ::unlink(partial.c_str());
        ZRDB::ToolLog("FAILED: mariadb-dump ended with exit code {}; no dump was written", code);
        return 1;
    }
    SyncFile(partial);
    if (::rename(partial.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(partial.c_str());
        ZRSTD::ThrowSystemError(err, file);
    }
    struct stat st {};
    ::stat(file.c_str(), &st);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ZRDB::ToolLog("zrsqldmp: done, {} bytes in {} ms", static_cast<long long>(st.st_size), ms.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return ZRDB::RunToolMain("zrsqldmp", argc, argv, [&] { return Dump(argc, argv); });
}

#include "database/process_sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <thread>
#include <vector>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "database/bacpac.h"
#include "database/sql_server.h"
#include "db/db_tool.h"
#include "db/tool_params.h"
#include "fs/written_hashes.h"
#include "manifest/sealed_output.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/file.h"
#include "std/process.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRBK {
namespace {

constexpr const char* kDumpLog = "~zrsqldmp.log";
constexpr const char* kLoadLog = "~zrcmdbrs.log";

constexpr const char* kDumpHash = "~zrsqldmp.sha256";
constexpr const char* kToolProgress = "~zrdbtool.progress";

constexpr std::uint32_t kDefaultToolTimeoutSec = 24 * 3600;

// Records the hash the dump tool took of `file` while it wrote it, when the
// file is still the size it wrote; otherwise the manifest reads the file.
void RecordDumpHash(const std::string& file, const std::string& hashFile) noexcept {
    try {
        const auto bytes = ZRSTD::ReadFile(hashFile);
        ::unlink(hashFile.c_str());
        const std::string text(bytes.begin(), bytes.end());
        const auto blank = text.find(' ');
        if (blank != 64 || text.back() != '\n' ||
            !std::all_of(text.begin(), text.begin() + 64, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (std::to_string(st.st_size) != text.substr(65, text.size() - 66)) return;
        ZRSTD::RecordWrittenHash(st, text.substr(0, 64));
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, "ZRBACKUP", "RecordDumpHash");
    }
}

// Runs a tool that sits in the program's folder, with both of its outputs
// in `logName` under the installation's log folder. A log left by an
// earlier run goes first, so the log an error message names belongs to
// this run.
// The tool says how far it has come in a file of its own; while it runs,
// that is the step's progress ("database") within the run's percentage up
// to `endPercent`. `streamFd` (when not -1) is the tool's descriptor 3.
int RunSuiteTool(Reporter& reporter, std::vector<std::string> argv, const char* logName, int endPercent,
                 int streamFd = -1) {
    const std::string folder = ZRSTD::GetModuleDirectory();
    const std::string log = ToolLogPath(logName);
    if (::unlink(log.c_str()) != 0 && errno != ENOENT)
        ZRSTD::Trace(5, "ZRBACKUP", "RunSuiteTool: cannot delete '{}': {}", log, std::strerror(errno));
    const std::string progressFile = ToolLogPath(kToolProgress);
    ::unlink(progressFile.c_str());
    argv.insert(argv.end(), {"-p", progressFile});
    argv[0] = ZRSTD::JoinPath(folder, argv[0]);
    ZRSTD::ProcessRun run;
    run.argv = std::move(argv);
    run.workDir = folder;
    run.output = log;
    run.errorsToOutput = true;
    run.streamFd = streamFd;
    run.timeout = DbToolTimeout();
    const std::string tool = std::filesystem::path(run.argv[0]).filename().string();
    int code = 0;
    {
        const ProgressShare share(reporter, endPercent);
        const ProgressTicker ticker([&] {
            const auto figures = ZRDB::ReadToolProgress(progressFile);
            if (!figures || figures->total == 0) return;
            reporter.ReportTransfer("database", figures->done, figures->total);
            share.Set(figures->done, figures->total);
        });
        code = ZRSTD::RunProcess(run).exitCode;
    }
    ::unlink(progressFile.c_str());
    // A full disk is said as one (result code 12), whatever the step.
    if (code == ZRDB::kToolExitDiskFull) ZRSTD::ThrowSystemError(ENOSPC, "the file " + tool + " wrote (its log: " + log + ")");
    return code;
}

}  // namespace

std::chrono::seconds DbToolTimeout() {
    return std::chrono::seconds(ZRPRSS::LoadServerFlag("ZRBACKUP_DbToolTimeoutSec", kDefaultToolTimeoutSec));
}

std::string ToolLogPath(const char* logName) {
    ZRSTD::CreateDirectories(ZRSTD::GetLogDir(), 0750);
    return ZRSTD::JoinPath(ZRSTD::GetLogDir(), logName);
}

namespace {

// The dump of a sealed backup never lands plain: the tool writes it into a
// pipe, and this process seals what comes out of it into `file` as it
// comes. The dump is named `file` only once the tool succeeded and the
// last chunk is sealed.
void DumpMySqlSealed(Reporter& reporter, FlowData& flow, const std::string& file, const std::string& folder,
                     int endPercent, const ZRSTD::SecureBytes& key) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ZRSTD::ThrowSystemError(errno, "pipe");
    ZRSTD::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    // A dump is mostly text, but its first block may be a table of random
    // bytes: a sample of it would leave the whole dump uncompressed.
    SealedOutput out(file, key, ZRSEAL::Compression::kAlways);
    std::exception_ptr failure;
    std::thread sealer([&] {
        try {
            std::vector<std::uint8_t> block(1 << 20);
            while (const std::size_t n = ZRSTD::ReadFull(readEnd.Get(), std::as_writable_bytes(std::span(block)), file))
                out.Write({block.data(), n});
        } catch (...) {
            failure = std::current_exception();
        }
        // A sealing that stopped early (a full disk) stops the tool at its
        // next write instead of leaving it waiting on a full pipe.
        readEnd.Reset();
    });
    int code = 0;
    try {
        code = RunSuiteTool(reporter, {"zrsqldmp", "-tl", "4", "-fd", "3", "-a",
                            ZRDB::EncodeToolParams(*flow.pConnectionParams)}, kDumpLog, endPercent, writeEnd.Get());
    } catch (...) {
        writeEnd.Reset();
        sealer.join();
        throw;
    }
    // The tool has ended: with this end closed too, the sealing reads to the end.
    writeEnd.Reset();
    sealer.join();
    if (failure) std::rethrow_exception(failure);
    if (code != 0) ThrowLocalizedError(ZRBK::kTextDumpFailed, folder, ToolLogPath(kDumpLog));
    out.Commit();
}

}  // namespace

void DumpMySql(Reporter& reporter, FlowData& flow, const std::string& file, const std::string& folder, int endPercent) {
    ZRSTD::Trace(1, "ZRBACKUP", "Will try now back up SQL database to \"{}\"...\n", file);
    // The connection settings travel on the tool's command line; their
    // password is in the locally protected form there. The tool hashes the
    // dump as it writes it, beside its log.
    const std::string hashFile = ToolLogPath(kDumpHash);
    ::unlink(hashFile.c_str());
    const int code = RunSuiteTool(
        reporter,
        {"zrsqldmp", "-tl", "4", "-o", file, "-a", ZRDB::EncodeToolParams(*flow.pConnectionParams), "-s", hashFile},
        kDumpLog, endPercent);
    if (code != 0) ThrowLocalizedError(ZRBK::kTextDumpFailed, folder, ToolLogPath(kDumpLog));
    RecordDumpHash(file, hashFile);
}

void DumpMySqlObjects(Reporter& reporter, FlowData& flow, const std::string& file, const std::string& folder) {
    const int code = RunSuiteTool(
        reporter, {"zrsqldmp", "-tl", "4", "-o", file, "-a", ZRDB::EncodeToolParams(*flow.pConnectionParams), "-only", "objects"},
        kDumpLog, 0);
    if (code != 0) ThrowLocalizedError(ZRBK::kTextDumpFailed, folder, ToolLogPath(kDumpLog));
}

void DropMySqlDatabase(FlowData& flow, bool recreate) {
    auto connection = GetConnection(flow);
    ZRDB::AutoUnlock lock(*connection);
    connection->ExecuteStatement("use mysql");
    // The name comes from the settings: quoted as an identifier, so no
    // character in it can change the statement.
    const std::string name = GetLiterals(flow).MakeIdentifier(flow.wstrDbName);
    connection->ExecuteStatement("DROP DATABASE IF EXISTS " + name);
    if (recreate)
        connection->ExecuteStatement("CREATE DATABASE IF NOT EXISTS " + name +
                                     " DEFAULT CHARACTER SET `ascii` COLLATE `ascii_general_ci`");
}

void LoadMySqlInto(Reporter& reporter, const std::string& file, const std::string& folder, int endPercent) {
    ZRSTD::Trace(1, "ZRBACKUP", "Will try now restore SQL database from \"{}\"...\n", file);
    const int code = RunSuiteTool(reporter, {"zrcmdbrs", "-tl", "4", "-i", file}, kLoadLog, endPercent);
    if (code != 0) ThrowLocalizedError(ZRBK::kTextLoadFailed, folder, ToolLogPath(kLoadLog));
}

void LoadMySql(Reporter& reporter, FlowData& flow, const std::string& file, const std::string& folder, int endPercent) {
    DropMySqlDatabase(flow, true);
    LoadMySqlInto(reporter, file, folder, endPercent);
}

bool MySqlDatabaseExists(FlowData& flow) {
    auto connection = GetConnection(flow);
    ZRDB::AutoUnlock lock(*connection);
    auto rows = connection->ExecuteQuery("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                                         GetLiterals(flow).MakeStringLiteral(flow.wstrDbName, true));
    return !rows->IsEOF();
}

namespace {

void ProcessSQL_MySql(Reporter& reporter, const BackupPlace& place, FlowData& flow, int endPercent) try {
    ZRSTD::Measure measure("ZRBACKUP", "ProcessSQL_MySql");
    const std::string file = ZRSTD::JoinPath(place.folder, kDbBackupFile);
    reporter.ReportMessage(TimeStampPrefix() +
                           ZRBK::Text(place.restore ? ZRBK::kTextRestoringDatabase : ZRBK::kTextBackingUpDatabase));
    if (place.restore) LoadMySql(reporter, flow, file, place.folder, endPercent);
    else if (place.sealKey) DumpMySqlSealed(reporter, flow, file, place.folder, endPercent, *place.sealKey);
    else DumpMySql(reporter, flow, file, place.folder, endPercent);
    reporter.StepOk();
} catch (...) {
    RethrowInPhase(kResultDatabase);
}

}  // namespace

void ProcessSQL(Reporter& reporter, const BackupPlace& place, bool azureFormat, FlowData& flow, int endPercent) {
    ZRSTD::Trace(4, "ZRBACKUP", "Process SQL database...\n");
    switch (flow.nBackupDbType) {
        case kDbSqlServer:
            if (azureFormat && !place.restore) CreateBacpac(reporter, place, flow);
            else ProcessSQL_SqlServer(reporter, place, flow);
            break;
        case kDbMySql:
            if (azureFormat) ThrowLocalizedError(ZRBK::kTextAzureMigrationMySql);
            ProcessSQL_MySql(reporter, place, flow, endPercent);
            break;
        default:
            break;
    }
}

}  // namespace ZRBK

#include "common/module.h"
#include "database/bacpac.h"

#include <openssl/crypto.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "common/messages.h"
#include "common/progress.h"
#include "database/process_sql.h"
#include "db/connection_string.h"
#include "prss/storage.h"
#include "pwd/local_protection.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/process.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// A folder of this run's own for the tool's logs, removed with everything
// in it when the export ends.
class LogFolder {
public:
    LogFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zrbacpac.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) ZRSTD::ThrowSystemError(errno, pattern);
        m_path = pattern;
    }
    ~LogFolder() {
        try {
            ZRSTD::DeletePath(m_path);
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, kModule, "CreateBacpac");
        }
    }
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;
    std::string File(const char* name) const { return ZRSTD::JoinPath(m_path, name); }

private:
    std::string m_path;
};

std::string FindBacpacTool() {
    ZRSTD::Trace(4, kModule, "Find C# .bacpac creator");
    try {
        const std::string folder =
            ZRPRSS::GetProductInfo(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion)->GetString("Folder");
        const std::string tool = ZRSTD::JoinPath(folder, kBacpacTool);
        if (!folder.empty() && ZRSTD::IfExists(tool)) return tool;
        ZRSTD::Trace(4, kModule, "wstrBacpacgenExe: '{}' does not exist", tool);
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(4, err, kModule, "FindBacpacTool");
    }
    const std::string tool = ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), kBacpacTool);
    if (!ZRSTD::IfExists(tool)) ThrowLocalizedError(ZRBK::kTextBacpacToolMissing);
    return tool;
}

std::string ReadText(const std::string& path) {
    try {
        auto bytes = ZRSTD::ReadFile(path);
        return std::string(bytes.begin(), bytes.end());
    } catch (const ZRSTD::Error&) {
        return {};  // the tool did not write it
    }
}

bool SaysSomething(const std::string& text) { return text.find_first_not_of(" \t\r\n") != std::string::npos; }

}  // namespace

void CreateBacpac(Reporter& reporter, const BackupPlace& place, FlowData& flow) {
    ZRSTD::Measure measure(kModule, "CreateBacpac");
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextBackingUpDatabase));
    const std::string tool = FindBacpacTool();

    ZRSTD::Trace(4, kModule, "Protect SQL connection string");
    std::string connection, database;
    ZRDB::GenerateConnectionString(connection, database, *flow.pConnectionParams);
    const std::string sealed = ZRCMPWD::Hex(ZRCMPWD::ProtectLocally(connection));
    OPENSSL_cleanse(connection.data(), connection.size());

    LogFolder logs;
    const std::string errorFile = logs.File("error.log");
    ZRSTD::Trace(4, kModule, "Prepare C# .bacpac creator command-line");
    ZRSTD::ProcessRun run;
    run.argv = {tool, sealed, database, ZRSTD::JoinPath(place.folder, kBacpacFile), errorFile};
    ZRSTD::Trace(4, kModule, "Launch C# .bacpac creator: '{}' (database '{}', {} arguments)", tool, database,
                 run.argv.size() - 1);
    run.output = logs.File("stdout.log");
    run.errorOutput = logs.File("stderr.log");
    run.timeout = DbToolTimeout();
    const int code = ZRSTD::RunProcess(run).exitCode;
    ZRSTD::Trace(4, kModule, "Bacpacgen process exited, result code '{}'", code);

    if (code != 0) {
        for (const std::string& file : {run.output, errorFile, run.errorOutput}) {
            const std::string text = ReadText(file);
            if (SaysSomething(text)) ThrowLocalizedError(ZRBK::kTextAzureBackupFailed, text);
        }
        ThrowLocalizedError(ZRBK::kTextAzureBackupUnexpected);
    }
    reporter.StepOk();
}

}  // namespace ZRBK

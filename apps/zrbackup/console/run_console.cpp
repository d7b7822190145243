#include "console/run_console.h"

#include <memory>

#include "common/find_arg.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "console/command_line.h"
#include "console/log_file.h"
#include "console/password_prompt.h"
#include "console/usage.h"
#include "driver/process.h"
#include "driver/result_file.h"
#include "request/protected_password.h"
#include "std/error.h"
#include "std/trace.h"

namespace {

constexpr const char* kModule = "ZRBACKUP";

// The console's sink replaces the one the entry used for its start lines.
void InstallSink(char** argv) {
    const int log = FindArg("logfile", argv);
    const std::string name = log >= 0 && argv[log + 1] ? argv[log + 1] : "";
    ZRUT::SetProgressSink(std::make_shared<ZRUT::ZrUtLogFile>(name));
}

// The password of the run: given, given in protected form, or asked for.
// A task run never asks: it uses the default password.
ZRBK::SecureString ObtainPassword(const ZRBK::CommandLine& line) {
    ZRBK::SecureString password = line.wstrSaveCertPswd;
    if (line.bPasswordEncoded) {
        ZRBK::ResultCodeScope phase(ZRBK::kResultPasswordDecode);
        password = ZRBK::DecodeProtectedPassword(std::string(line.wstrSaveCertPswd.c_str(), line.wstrSaveCertPswd.size()));
    }
    if (password.empty()) password = line.bIsTask ? ZRBK::DefaultPassword() : ZRBK::AcquirePassword();
    return password;
}

// The result file named on the command line (the last "-rsltfile" with
// one value), read from the split options so that it is known even when
// an option before it was wrong.
std::string ResultFileOf(const std::vector<ZRBK::CommandLineOption>& options) {
    std::string path;
    for (const auto& option : options)
        if (option.name == "rsltfile" && option.values.size() == 1) path = option.values.front();
    return path;
}

}  // namespace

void RunConsole(int argc, char** argv) {
    InstallSink(argv);
    ZRBK::RunRequest request;
    std::vector<ZRBK::CommandLineOption> options;
    bool driverStarted = false;
    try {
        ReportMessage(ZRBCKP::Text(24));
        const int keptCode = ZRBK::GetResultCode();
        ZRBK_SetResultCode(ZRBK::kResultCommandLine);
        options = ZRBK::SplitArguments(argc, argv);
        ZRBK::HideSecretArguments(argc, argv);
        ZRBK::CommandLine line;
        for (const auto& option : options) ZRBK::CHandler(line, option.name, option.values);
        ZRBK::CheckCommandLine(line);

        if (line.bHelp) {
            ReportMessage("OK\n");
            ReportMessage("\n");
            ZRBK::PrintUsage();
        } else {
            ZRBK::CopyToRunRequest(line, request);
            request.bOnline = FindArg("online", argv) >= 0;
            ZRSTD::Trace(4, kModule, "{}", ZRBK::DescribeForTrace(request));
            ReportMessage("OK\n");
            ZRBK_SetResultCode(keptCode);

            request.wstrSaveCertPswd = ObtainPassword(line);
            driverStarted = true;
            ZRBK::Process(request);
            request.bCompleted = true;
        }
    } catch (...) {
        ZRERR::Error err = ZRERR::ConvertCurrentException();
        ZRERR::SayFailure2(4, err, kModule, "RunConsole");
        ReportMessage(ZRBCKP::FailedLine(err), true);
        // The driver records its own failures; one before it still leaves
        // the scheduler a result instead of an old file.
        if (!driverStarted) {
            if (const std::string path = ResultFileOf(options); !path.empty()) ZRBK::WriteResultFile(path, &err);
        }
        ZRBK::DeleteCreatedFolder(request);
    }
    ZRUT::SetProgressSink(nullptr);
}

#include "common/module.h"
#include "console/run_console.h"

#include <cstring>
#include <memory>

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
#include "rollback/safety_copy.h"
#include "verify/verify_backup.h"
#include "std/error.h"
#include "fs/tree_walk.h"
#include "std/fs_identity.h"
#include "std/trace.h"

namespace {

// The console's sink replaces the one the entry used for its start lines.
std::shared_ptr<ZRUT::ZrUtLogFile> InstallSink(const std::string& name) {
    auto sink = std::make_shared<ZRUT::ZrUtLogFile>(name);
    ZRUT::SetProgressSink(sink);
    return sink;
}

// A log file that cannot be opened falls back to standard output. One that
// the user who ran the program through sudo may not write stops the run:
// that user must not learn through the program what root could write.
void CheckLogFile(const ZRUT::ZrUtLogFile& sink, const std::string& name) {
    if (sink.OpenError() == 0 || !ZRSTD::InvokingUser()) return;
    ZRSTD::ThrowGeneral("The log file '" + name + "' cannot be opened with your own rights (" +
                        std::strerror(sink.OpenError()) + "); the run was not started.");
}

// The password of the run: given, given in protected form, read from a
// file or standard input, or asked for. A task run never asks.
ZRSTD::SecureString ObtainPassword(const ZRBK::CommandLine& line) {
    ZRSTD::SecureString password;
    if (line.bPasswordEncoded) {
        ZRBK::ResultCodeScope phase(ZRBK::kResultPasswordDecode);
        password = ZRBK::DecodeProtectedPassword(line.wstrGivenPswd);
    } else if (!line.wstrPasswordFile.empty()) {
        password = ZRBK::ReadPasswordFile(line.wstrPasswordFile);
    } else if (line.bPasswordStdin) {
        password = ZRBK::ReadPasswordStdin();
    } else if (line.bPasswordGiven) {
        password = line.wstrGivenPswd;
    } else if (!line.bIsTask) {
        password = ZRBK::AcquirePassword();
    }
    return ZRBK::SettlePassword(std::move(password));
}

// "-verify": checks the folder and writes the result file itself; no
// lock, no events, no service is touched.
void Verify(ZRBK::RunRequest& request) {
    try {
        // Through sudo, only a backup the user may read alone.
        ZRSTD::CheckTreeReadableAs(ZRSTD::InvokingUser(), request.wstrBackupPath);
        ZRBK::RunVerify(request);
        if (!request.wstrResultFile.empty()) ZRBK::WriteResultFile(request.wstrResultFile, nullptr);
    } catch (...) {
        ZRERR::Error err = ZRERR::ConvertCurrentException();
        if (!request.wstrResultFile.empty()) ZRBK::WriteResultFile(request.wstrResultFile, &err);
        throw err;
    }
}

}  // namespace

int RunConsole(const ZRBK::Options& options) {
    const std::string logName = options.Value("logfile");
    const auto sink = InstallSink(logName);
    ZRBK::RunRequest request;
    bool driverStarted = false;
    int exitStatus = 0;
    try {
        CheckLogFile(*sink, logName);
        ReportMessage(ZRBCKP::Text(24));
        const int keptCode = ZRBK::GetResultCode();
        ZRBK_SetResultCode(ZRBK::kResultCommandLine);
        const ZRBK::CommandLine line = ZRBK::ReadCommandLine(options);

        if (line.bHelp) {
            ReportMessage("OK\n");
            ReportMessage("\n");
            ZRBK::PrintUsage();
        } else {
            request = ZRBK::RunRequest(line);
            ZRSTD::Trace(4, ZRBK::kModule, "{}", ZRBK::DescribeForTrace(request));
            ReportMessage("OK\n");
            ZRBK_SetResultCode(keptCode);

            if (line.bRollback) {
                driverStarted = true;
                request.bRestore = true;
                request.wstrBackupPath = ZRBK::RollbackRoot();
                ZRBK::Process(request, ZRBK::RollBackLastRestore);
            } else {
                request.wstrSaveCertPswd = ObtainPassword(line);
                driverStarted = true;
                if (line.bVerify) Verify(request);
                else ZRBK::Process(request);
            }
            request.bCompleted = true;
        }
    } catch (...) {
        ZRERR::Error err = ZRERR::ConvertCurrentException();
        ZRERR::SayFailure2(4, err, ZRBK::kModule, "RunConsole");
        ReportMessage(ZRBCKP::FailedLine(err), true);
        // The driver records its own failures; one before it still leaves
        // the scheduler a result instead of an old file.
        if (!driverStarted) {
            if (const std::string path = options.Value("rsltfile"); !path.empty()) ZRBK::WriteResultFile(path, &err);
        }
        ZRBK::DeleteCreatedFolder(request);
        // Scripts, cron and systemd see a failed run as one.
        exitStatus = ZRBK::FailureExitStatus(err);
    }
    ZRUT::SetProgressSink(nullptr);
    return exitStatus;
}

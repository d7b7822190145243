#include "common/module.h"
#include "console/run_console.h"

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "console/command_line.h"
#include "console/json_output.h"
#include "console/list_backups.h"
#include "driver/preflight.h"
#include "console/log_file.h"
#include "console/password_prompt.h"
#include "console/usage.h"
#include "driver/process.h"
#include "flow/flow.h"
#include "driver/result_file.h"
#include "request/protected_password.h"
#include "rollback/safety_copy.h"
#include "verify/verify_backup.h"
#include "std/error.h"
#include "fs/tree_walk.h"
#include "std/fs_identity.h"
#include "std/trace.h"
#include "std/file.h"
#include "std/paths.h"
#include "manifest/manifest.h"

namespace {

// A log file that cannot be opened falls back to standard output. One that
// the user who ran the program through sudo may not write stops the run:
// that user must not learn through the program what root could write.
void CheckLogFile(const ZRBK::ZrUtLogFile& sink, const std::string& name) {
    if (sink.OpenError() == 0 || !ZRSTD::InvokingUser()) return;
    ZRSTD::ThrowGeneral("The log file '" + name + "' cannot be opened with your own rights (" +
                        std::strerror(sink.OpenError()) + "); the run was not started.");
}

// The password of the run: given, given in protected form, read from a
// file or standard input, or asked for. A task run never asks.
// A password file, standard input or a terminal that gives none is the
// command line's failure (1); a protected one that does not open, 2.
ZRSTD::SecureString ObtainPassword(ZRBK::Reporter& reporter, const ZRBK::CommandLine& line) try {
    ZRSTD::SecureString password;
    if (line.bPasswordEncoded) {
        password = ZRBK::InPhase(ZRBK::kResultPasswordDecode,
                                 [&] { return ZRBK::DecodeProtectedPassword(line.wstrGivenPswd); });
    } else if (!line.wstrPasswordFile.empty()) {
        password = ZRBK::ReadPasswordFile(line.wstrPasswordFile);
    } else if (line.bPasswordStdin) {
        password = ZRBK::ReadPasswordStdin();
    } else if (line.bPasswordGiven) {
        password = line.wstrGivenPswd;
    } else if (!line.bIsTask) {
        password = ZRBK::AcquirePassword(reporter);
    }
    return ZRBK::SettlePassword(std::move(password));
} catch (...) {
    ZRBK::RethrowInPhase(ZRBK::kResultCommandLine);
}

// A run outside the driver (-verify, -list, -check): no lock, no events, no
// service touched; it writes the result file itself.
void WithResultFile(ZRBK::Reporter& reporter, const ZRBK::RunInput& input, const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        if (!input.wstrResultFile.empty()) ZRBK::WriteResultFile(reporter, input.wstrResultFile, &err);
        throw err;
    }
    if (!input.wstrResultFile.empty()) ZRBK::WriteResultFile(reporter, input.wstrResultFile, nullptr);
}

void Verify(ZRBK::Reporter& reporter, const ZRBK::RunInput& input, ZRBK::VerifyResult& seen) {
    WithResultFile(reporter, input, [&] {
        // Through sudo, only a backup the user may read alone.
        ZRSTD::CheckTreeReadableAs(ZRSTD::InvokingUser(), input.wstrBackupPath);
        ZRBK::RunVerify(reporter, ZRBK::VerifyRunOf(input, input.wstrBackupPath),
                        ZRBK::RunSecret{input.wstrSaveCertPswd}, &seen);
    });
}

void RefuseWithoutInstallation() {
    const std::string storage = ZRSTD::JoinPath(ZRSTD::GetSettingsDir(), "ss_srv.sqlite");
    if (ZRSTD::IfExists(storage)) return;
    throw LocalizedError(ZRBK::kTextNoInstallation, ZRSTD::GetSuiteRoot(), storage)
        .WithResultCode(ZRBK::kResultInstallation);
}

const char* OperationOf(const ZRBK::CommandLine& line) {
    if (line.bHelp || line.bVersion) return "help";
    if (line.bList) return "list";
    if (line.bCheck) return "check";
    if (line.bVerify) return "verify";
    if (line.bRollback) return "rollback";
    return line.bRestore ? "restore" : "backup";
}

// Where the run's backup is, for the JSON document: a cloud folder by its
// storage, a failed backup by nothing (its folder is gone), else `folder`.
std::string BackupOf(const ZRBK::RunInput& input, const std::string& folder, const std::string& operation,
                     bool failed) {
    if (operation == "list" || operation == "help" || operation == "check" || operation == "rollback" || (operation == "backup" && failed))
        return {};
    if (input.IsCloudRun()) return input.wstrS3StorageName + ":" + input.wstrS3StoragePath;
    return folder;
}

}  // namespace

int RunConsole(const ZRBK::Options& options) {
    const std::string logName = options.Value("logfile");
    // The console's own sink: the entry's, which showed the start lines, is
    // not this run's.
    const auto sink = std::make_shared<ZRBK::ZrUtLogFile>(logName);
    ZRBK::Reporter reporter(sink);
    ZRBK::RunInput input;
    std::string backupFolder;  // where the run left its backup
    bool driverStarted = false;
    int exitStatus = 0;
    std::string operation = "backup";
    std::optional<ZRSTD::Error> failure;
    ZRBK::VerifyResult verified;
    std::vector<ZRBK::ListedBackup> listed;
    const bool json = options.Has("json");
    try {
        CheckLogFile(*sink, logName);
        reporter.ReportMessage(ZRBK::Text(ZRBK::kTextCheckingArguments));
        // What the command line says, and a request made of it, is the
        // command line's phase (1).
        const ZRBK::CommandLine line =
            ZRBK::InPhase(ZRBK::kResultCommandLine, [&] { return ZRBK::ReadCommandLine(options); });
        operation = OperationOf(line);

        if (line.bHelp) {
            reporter.ReportMessage("OK\n");
            reporter.ReportMessage("\n");
            ZRBK::InPhase(ZRBK::kResultCommandLine, [] { ZRBK::PrintUsage(); });
        } else if (line.bVersion) {
            reporter.ReportMessage("OK\n");
            reporter.ReportMessage(std::string("zrbackup ") + ZRBK::ProgramVersion() + "\n");
        } else {
            input = line;
            ZRSTD::Trace(4, ZRBK::kModule, "{}", ZRBK::DescribeForTrace(input));
            reporter.ReportMessage("OK\n");

            // A run on the installation needs one there: nothing is made
            // under a root that holds none.
            if (!line.bList && !line.bVerify) RefuseWithoutInstallation();
            if (line.bRollback) {
                driverStarted = true;
                input.bRestore = true;
                input.wstrBackupPath = ZRBK::RollbackRoot();
                ZRBK::Process(reporter, input,
                              [](ZRBK::Reporter& reporter, const ZRBK::RunInput&, const std::string&,
                                 ZRBK::ResolvedRun&, ZRBK::ServiceGuardHolder& holder) {
                                  ZRBK::RollBackLastRestore(reporter, holder);
                              });
            } else if (line.bCheck) {
                // A backup's check needs no password unless one is named or
                // the backup is sealed, which the run asks one for.
                if (line.bRestore || line.bSeal || line.PasswordNamed())
                    input.wstrSaveCertPswd = ObtainPassword(reporter, line);
                else input.wstrSaveCertPswd = ZRBK::SettlePassword({});
                driverStarted = true;
                WithResultFile(reporter, input,
                               [&] { ZRBK::RunPreflight(reporter, input, ZRBK::RunSecret{input.wstrSaveCertPswd}); });
            } else if (line.bList) {
                // A password is tried only when one is named: a listing never asks.
                if (line.PasswordNamed()) input.wstrSaveCertPswd = ObtainPassword(reporter, line);
                driverStarted = true;
                std::optional<std::string_view> password;
                if (line.PasswordNamed()) password = std::string_view(input.wstrSaveCertPswd);
                WithResultFile(reporter, input,
                               [&] { listed = ZRBK::ListRequestedBackups(reporter, input, password, json); });
            } else {
                input.wstrSaveCertPswd = ObtainPassword(reporter, line);
                driverStarted = true;
                if (line.bVerify) Verify(reporter, input, verified);
                else backupFolder = ZRBK::Process(reporter, input);
            }
        }
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(4, err, ZRBK::kModule, "RunConsole");
        reporter.EndOpenLine();
        reporter.ReportMessage(ZRBK::FailedLine(err), true);
        // The driver records its own failures; one before it still leaves
        // the scheduler a result instead of an old file.
        if (!driverStarted) {
            if (const std::string path = options.Value("rsltfile"); !path.empty())
                ZRBK::WriteResultFile(reporter, path, &err);
        }
        // Scripts, cron and systemd see a failed run as one.
        exitStatus = ZRBK::FailureExitStatus(err);
        failure = err;
    }
    if (json) {
        ZRBK::RunOutcome outcome{.operation = operation,
                                 .error = failure ? &*failure : nullptr,
                                 .backup = BackupOf(input, backupFolder.empty() ? input.wstrBackupPath : backupFolder,
                                                    operation, failure.has_value())};
        if (operation == "verify" && !verified.parts.empty()) outcome.verify = &verified;
        if (operation == "list" && !failure) {
            outcome.backups = &listed;
            outcome.location = input.IsCloudRun() ? input.wstrS3StorageName : input.wstrBackupPath;
        }
        ZRBK::PrintJsonDocument(ZRBK::JsonDocument(outcome));
    }
    return exitStatus;
}

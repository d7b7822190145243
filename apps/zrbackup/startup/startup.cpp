#include "startup/startup.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "common/messages.h"
#include "common/progress.h"
#include "console/command_line.h"
#include "console/json_output.h"
#include "console/log_file.h"
#include "driver/result_file.h"
#include "loc/localization.h"
#include "std/account.h"
#include "std/error.h"
#include "std/paths.h"
#include "std/trace.h"
#include "startup/window_program.h"

namespace ZRBK {
namespace {

// Unloads the localisations and the message table on every way out.
class LocalizationScope {
public:
    LocalizationScope() {
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
        std::string catalog;
        try {
            catalog = ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), "srvloc.json");
        } catch (...) {
            // Without our own folder there is no catalog: the defaults serve.
        }
        ZRSTD::LoadModuleLocalizations(catalog, ZRSTD::SuiteModuleTable());
    }
    ~LocalizationScope() {
        ZRSTD::UnloadModuleLocalizations(ZRSTD::SuiteModuleTable());
        ZRSTD::DeinitModuleLocalizationDefaults(ZRBK::messages::kModule);
    }
    LocalizationScope(const LocalizationScope&) = delete;
    LocalizationScope& operator=(const LocalizationScope&) = delete;
};

// Stops the trace at the end of the run, if it was started.
struct TraceScope {
    bool started = false;
    ~TraceScope() {
        if (started) ZRSTD::StopTrace();
    }
};

// The command line in the trace, with the values of secret options hidden.
void TraceCommandLine(int argc, char** argv) {
    std::string all;
    bool secret = false;
    for (int i = 0; i < argc; ++i) {
        const bool option = argv[i][0] == '-';
        if (option) secret = IsSecretOption(argv[i] + 1);
        all += std::string("<<") + (!option && secret ? "(hidden)" : argv[i]) + ">> ";
    }
    ZRSTD::Trace(4, "ZRBACKUP", "argv: {}", all);
}

// The trace, the FAILED line and the front end's own way of showing it.
void ReportFailure(Reporter& reporter, const ZRSTD::Error& err, ShowStartError showError) {
    ZRSTD::SayFailure2(1, err, "ZRBACKUP", "main");
    reporter.EndOpenLine();
    reporter.ReportMessage(ZRBK::FailedLine(err), true);
    if (showError) showError(err);
}

// Without a window and before any sink, an error goes to standard error.
void PrintStartError(const ZRSTD::Error& err) {
    const std::string text = ZRSTD::LocFormatErrorString(err);
    std::fprintf(stderr, "zrbackup: %s\n", (text.empty() ? err.Message() : text).c_str());
}

}  // namespace

ProgramArguments::ProgramArguments(int argc, char** argv) {
    // Reserved, so that no copy is moved (and left behind) as the list grows.
    m_values.reserve(argc > 0 ? argc : 0);
    for (int i = 0; i < argc && argv[i]; ++i) m_values.emplace_back(argv[i]);
    HideSecretArguments(argc, argv);
    for (auto& v : m_values) m_pointers.push_back(v.data());
    m_pointers.push_back(nullptr);
}

bool IsProbe(const Options& options) { return options.Has("chk_nofirstpage_mode"); }

bool WindowRequested(const Options& options) {
    for (const char* option : {"path", "cloudname", "?", "verify", "rollback", "list", "h", "-help", "-version"})
        if (options.Has(option)) return false;
    // A "--" option other than the ignored "--stp" is the console's to
    // answer (or refuse), never a reason to open the window.
    for (const CommandLineOption& item : options.Items())
        if (item.name.starts_with("-") && item.name != "-stp") return false;
    return true;
}

void ReportStartFailure(Reporter& reporter, const ZRSTD::Error& err, const Options& options, ShowStartError showError) {
    ReportFailure(reporter, err, showError);
    if (const std::string path = options.Value("rsltfile"); !path.empty()) WriteResultFile(reporter, path, &err);
}

int RunFrontEnd(const Options& options, bool window, FrontEnd frontEnd, ShowStartError showError) {
    LocalizationScope localization;
    TraceScope trace;
    int exitCode = 0;
    bool frontEndRunning = false;
    // The start-up's own lines and failures. A console run shows them on
    // standard output; the console front end speaks through a sink of its own.
    std::optional<Reporter> reporter;
    try {
        if (!window && options.Has("json")) ReserveStandardOutputForJson();
        reporter.emplace(window ? nullptr : std::make_shared<ZRBK::ZrUtLogFile>());

        if (!ZRSTD::IfUsingAdministrativeAccount())
            ZRSTD::ThrowGeneral("You must be an administrator or a member of ZRAdmins group: run it as root or with "
                                "sudo (sudo zrbackup ...).");
        // The installation, its machine key and its services are root's: a
        // member of zradmins works through sudo, which the package allows.
        if (::geteuid() != 0)
            ZRSTD::ThrowGeneral("zrbackup works on the installation as root: run it as root or with sudo (sudo "
                                "zrbackup ...), which members of zradmins may.");

        reporter->ElapsedText(true);
        reporter->ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextStarting) + "\n");
        // There is no COM on this platform; the step keeps its line so that
        // logs read the same everywhere.
        reporter->StepStarted(ZRBK::Text(ZRBK::kTextInitializingDcom));
        reporter->StepOk();
        reporter->StepStarted(ZRBK::Text(ZRBK::kTextInitializingLibraries));

        ZRSTD::TraceInfo info = ZRSTD::GetTraceInfo(options.Argc(), options.Argv());
        if (info.level != 0 || !info.moduleLevels.empty()) {
            ZRSTD::StartTrace(info, "zrbackup");
            trace.started = true;
        }
        TraceCommandLine(options.Argc(), options.Argv());
        reporter->StepOk();

        frontEndRunning = true;
        exitCode = frontEnd(options);
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        if (!reporter) reporter.emplace();
        if (frontEndRunning)
            ReportFailure(*reporter, err, showError);
        else
            ReportStartFailure(*reporter, err, options, showError);
        exitCode = frontEndRunning && err.Code() != 0 ? err.Code() : -1;
    }
    return exitCode;
}

int StartWindowProgram(char** execArgv, const Options& options) {
    try {
        ExecWindowProgram(execArgv);
    } catch (...) {
        LocalizationScope localization;
        // Before any sink: the failure goes to standard error.
        Reporter traced;
        ReportStartFailure(traced, ZRSTD::ConvertCurrentException(), options, PrintStartError);
    }
    return -1;
}

}  // namespace ZRBK

// Program entry: brings the suite up in a fixed order, chooses the console or
// the wizard, refuses non-administrators, runs one front end and tears
// everything down in reverse order on every way out.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/find_arg.h"
#include "common/messages.h"
#include "common/progress.h"
#include "console/command_line.h"
#include "console/log_file.h"
#include "console/run_console.h"
#include "driver/result_file.h"
#include "loc/localization.h"
#include "std/account.h"
#include "std/error.h"
#include "std/paths.h"
#include "std/secure.h"
#include "std/trace.h"
#include "wizard/run_gui.h"

namespace {

// The arguments as the program reads them. The process's own argument
// memory, which other users see through ps and /proc/PID/cmdline, has the
// values of secret options blanked before anything else runs; the copies
// here are wiped when the program ends.
class Arguments {
public:
    Arguments(int argc, char** argv) {
        for (int i = 0; i < argc && argv[i]; ++i) m_values.emplace_back(argv[i]);
        ZRBK::HideSecretArguments(argc, argv);
        for (auto& v : m_values) m_pointers.push_back(v.data());
        m_pointers.push_back(nullptr);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    int Count() const { return static_cast<int>(m_values.size()); }
    char** Vector() { return m_pointers.data(); }

private:
    std::vector<ZRSTD::SecureString> m_values;
    std::vector<char*> m_pointers;
};

// Unloads the localisations and the message table on every way out.
class LocalizationScope {
public:
    LocalizationScope() {
        ZRERR::InitModuleLocalizationDefaults(ZRBCKP::kModule, ZRBCKP::AllTexts());
        std::string catalog;
        try {
            catalog = ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), "srvloc.json");
        } catch (...) {
            // Without our own folder there is no catalog: the defaults serve.
        }
        ZRERR::LoadModuleLocalizations(catalog, ZRSTD::SuiteModuleTable());
    }
    ~LocalizationScope() {
        ZRERR::UnloadModuleLocalizations(ZRSTD::SuiteModuleTable());
        ZRERR::DeinitModuleLocalizationDefaults(ZRBCKP::kModule);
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
        if (option) secret = ZRBK::IsSecretOption(argv[i] + 1);
        all += std::string("<<") + (!option && secret ? "(hidden)" : argv[i]) + ">> ";
    }
    ZRSTD::Trace(4, "ZRBACKUP", "argv: {}", all);
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
    Arguments arguments(rawArgc, rawArgv);
    const int argc = arguments.Count();
    char** argv = arguments.Vector();
    if (FindArg("chk_nofirstpage_mode", argv) >= 0) return 15;

    LocalizationScope localization;
    TraceScope trace;
    const bool wizard = FindArg("path", argv) < 0 && FindArg("cloudname", argv) < 0 && FindArg("?", argv) < 0 &&
                        FindArg("verify", argv) < 0 && FindArg("rollback", argv) < 0;
    int exitCode = 0;
    bool frontEndRunning = false;
    try {
        // A console run shows its start lines on standard output until the
        // console front end installs its own sink.
        if (!wizard) ZRUT::SetProgressSink(std::make_shared<ZRUT::ZrUtLogFile>());

        if (!ZRPRCI::IfUsingAdministrativeAccount())
            ZRSTD::ThrowGeneral("You must be an administrator or a member of ZRAdmins group");
        // The installation, its machine key and its services are root's: a
        // member of zradmins works through sudo, which the package allows.
        if (::geteuid() != 0)
            ZRSTD::ThrowGeneral("zrbackup works on the installation as root. As a member of zradmins, run it with "
                                "sudo: sudo zrbackup ...");

        ElapsedText(true);
        ReportMessage(TimeStampPrefix() + ZRBCKP::Text(21) + "\n");
        // There is no COM on this platform; the step keeps its line so that
        // logs read the same everywhere.
        ReportMessage(TimeStampPrefix() + ZRBCKP::Text(22));
        ReportMessage("OK " + ElapsedText() + "\n");
        ReportMessage(TimeStampPrefix() + ZRBCKP::Text(23));

        ZRSTD::TraceInfo info = ZRSTD::GetTraceInfo(argc, argv);
        if (info.level != 0 || !info.moduleLevels.empty()) {
            ZRSTD::StartTrace(info, "zrbackup");
            trace.started = true;
        }
        TraceCommandLine(argc, argv);
        ReportMessage("OK " + ElapsedText() + "\n");

        frontEndRunning = true;
        if (wizard) {
            exitCode = RunGui(argc, argv);
        } else {
            exitCode = RunConsole(argc, argv);
        }
    } catch (...) {
        ZRERR::Error err = ZRERR::ConvertCurrentException();
        ZRERR::SayFailure2(1, err, "ZRBACKUP", "main");
        ReportMessage(ZRBCKP::FailedLine(err), true);
        if (wizard) ShowWizardError(err);
        // The scheduler must never read an older run's result instead.
        if (const int at = FindArg("rsltfile", argv); !frontEndRunning && at >= 0 && argv[at + 1])
            ZRBK::WriteResultFile(argv[at + 1], &err);
        exitCode = frontEndRunning && err.Code() != 0 ? err.Code() : -1;
    }
    ZRUT::SetProgressSink(nullptr);
    return exitCode;
}

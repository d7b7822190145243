// The console program: blanks the secret arguments, answers the probe,
// hands a request for the window to the window program beside it, and
// otherwise runs the console front end inside the shared start-up. It links
// none of the window's libraries, so that little runs before the secrets are
// blanked.
#include "console/run_console.h"
#include "startup/startup.h"

int main(int rawArgc, char** rawArgv) {
    ZRBK::ProgramArguments arguments(rawArgc, rawArgv);
    const ZRBK::Options options(arguments.Count(), arguments.Vector());
    if (ZRBK::IsProbe(options)) return ZRBK::kProbeExitCode;
    if (ZRBK::WindowRequested(options)) return ZRBK::StartWindowProgram(rawArgv, options);
    return ZRBK::RunFrontEnd(options, false, RunConsole, nullptr);
}

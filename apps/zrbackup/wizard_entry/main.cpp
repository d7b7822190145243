// The window program, zrbackup-wizard: what zrbackup starts when no console
// option is given. The same start-up as the console program around the
// wizard front end; its errors are shown in a message box.
#include "startup/startup.h"
#include "wizard/run_gui.h"

int main(int rawArgc, char** rawArgv) {
    ZRBK::ProgramArguments arguments(rawArgc, rawArgv);
    const ZRBK::Options options(arguments.Count(), arguments.Vector());
    if (ZRBK::IsProbe(options)) return ZRBK::kProbeExitCode;
    return ZRBK::RunFrontEnd(options, true, RunGui, ShowWizardError);
}

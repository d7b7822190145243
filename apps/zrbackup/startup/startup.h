// The start-up both programs share: the console program zrbackup and the
// window program zrbackup-wizard bring the suite up, check the user, start
// the trace and report a failure the same way around their front end.
#pragma once

#include <string>
#include <vector>

#include "common/options.h"
#include "common/progress.h"
#include "std/secure.h"

namespace ZRSTD { class Error; }

namespace ZRBK {

// The arguments as the program reads them. The process's own argument
// memory, which other users see through ps and /proc/PID/cmdline, has the
// values of secret options blanked before anything else runs; the copies
// here are wiped when the program ends.
class ProgramArguments {
public:
    ProgramArguments(int argc, char** argv);
    ProgramArguments(const ProgramArguments&) = delete;
    ProgramArguments& operator=(const ProgramArguments&) = delete;

    int Count() const { return static_cast<int>(m_values.size()); }
    char** Vector() { return m_pointers.data(); }

private:
    std::vector<ZRSTD::SecureString> m_values;
    std::vector<char*> m_pointers;
};

// The probe switch: a caller learns that the program knows the wizard's
// "nofirstpage" mode from exit code 15, before anything is brought up.
constexpr int kProbeExitCode = 15;
bool IsProbe(const Options& options);

// The window is asked for when none of the console's options is given.
bool WindowRequested(const Options& options);

// How a front end shows an error that ended the program before or outside
// it (the console prints the FAILED line; the window shows a box).
using ShowStartError = void (*)(const ZRSTD::Error&);

// Brings the suite up in a fixed order (localisation and message table, the
// administrative check, the start lines, the trace), runs one front end and
// tears everything down in reverse order on every way out. Returns the
// exit code: the front end's, the error's code when one escapes it, -1 for
// a failure before it.
using FrontEnd = int (*)(const Options&);
int RunFrontEnd(const Options& options, bool window, FrontEnd frontEnd, ShowStartError showError);

// Reports a failure that ended the program before its front end ran: the
// trace, the FAILED line, `showError` when given, and the result file of
// "-rsltfile", so a scheduler never reads an older run's result.
void ReportStartFailure(Reporter& reporter, const ZRSTD::Error& err, const Options& options,
                        ShowStartError showError);

// The console program's way to the window: replaces this process with the
// window program beside it, given `execArgv` (the process's own arguments,
// secret values blanked). Returns only when that fails, after reporting the
// failure on standard error and in the result file: -1.
int StartWindowProgram(char** execArgv, const Options& options);

}  // namespace ZRBK

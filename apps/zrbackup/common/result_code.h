// The run's result code: names the phase that was running when a failure
// struck, 0 after a fully successful run. Written to the result file.
#pragma once

#include <span>

namespace ZRBK {

enum ResultCode : int {
    kResultOk = 0,
    kResultCommandLine = 1,
    kResultPasswordDecode = 2,
    kResultInstallation = 3,  // the installation refuses the run (an unfinished restore, no installation there)
    kResultServices = 4,
    kResultUnsigned = 5,  // the backup has no manifest and the run did not allow that
    kResultPaths = 6,
    kResultFolderNotEmpty = 7,
    kResultDatabase = 8,
    kResultSnapshot = 9,
    kResultAlreadyRunning = 10,
    kResultCorrupt = 11,
    kResultDiskFull = 12,
    kResultDbFailure = 13,
    kResultFolders = 14,
    kResultInterrupted = 16,  // SIGINT or SIGTERM stopped the run
};

// A result code, its symbolic name and when it is given: the one table of
// docs/console.md and the manual page.
struct ResultCodeInfo {
    int code;
    const char* name;
    const char* meaning;
};
std::span<const ResultCodeInfo> ResultCodeTable() noexcept;

// The symbolic name of a result code ("OK", "DISK_FULL", ...): the codes
// no phase claimed are "SYSTEM_ERROR" (0xE007xxxx) and "UNCLASSIFIED".
const char* ResultCodeName(int code) noexcept;
// Whether `code` is one of the named phase codes above (not 0).
bool IsPhaseCode(int code) noexcept;

int GetResultCode() noexcept;

// Sets a phase's code for the guard's lifetime and puts the previous one
// back when the phase completes (unless dismissed).
class ResultCodeScope {
public:
    explicit ResultCodeScope(int code);
    ~ResultCodeScope();
    void Dismiss() noexcept { m_dismissed = true; }
    ResultCodeScope(const ResultCodeScope&) = delete;
    ResultCodeScope& operator=(const ResultCodeScope&) = delete;

private:
    int m_saved;
    bool m_dismissed = false;
};

}  // namespace ZRBK

void ZRBK_SetResultCode(int code);

// The run's result code: names the phase that was running when a failure
// struck, 0 after a fully successful run. A failure carries it to the driver,
// which writes it to the result file.
#pragma once

#include <span>
#include <utility>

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

// The phase guard. A failure carries the code of the phase it struck in
// (ZRSTD::Error::ResultCode); called from a catch block around a phase, this
// raises what was caught again with the phase's code, unless a phase inside
// it already gave one: the innermost phase names the failure. What is not a
// ZRSTD::Error (std::bad_alloc, a standard library error) is converted to
// one, so that its code is not lost on the way to the driver.
[[noreturn]] void RethrowInPhase(int code);

// Runs `body` as a phase with `code` (see RethrowInPhase) and returns what
// it returns.
template <class Body>
decltype(auto) InPhase(int code, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        RethrowInPhase(code);
    }
}

}  // namespace ZRBK

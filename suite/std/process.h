// The one way the suite starts another program. A command is an argument
// vector handed to exec (no shell ever parses it). Every child runs in its
// own process group and dies with the thread that started it, so whatever
// way a run ends, nothing it started goes on working behind its back; a
// child still running at its time-out is killed with its whole group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ZRSTD {

struct ProcessRun {
    std::vector<std::string> argv;  // argv[0]: an absolute path, or a name looked up on PATH
    std::string workDir;            // empty: the caller's
    std::string input;              // standard input from this file; empty: /dev/null
    std::string output;             // standard output into this file (created 0600, replaced)
    bool errorsToOutput = false;    // standard error into `output` too
    std::string errorOutput;        // standard error into this file of its own (created 0600, replaced)
    // Standard output and error into ProcessResult::output (ignored when
    // `output` names a file). Without either, the child shares the caller's.
    bool capture = false;
    // An open descriptor the child gets as its descriptor 3 (one end of a
    // pipe that the caller serves on another thread while the child runs);
    // -1: none. The caller keeps its own and closes it once the run ends.
    int streamFd = -1;
    std::chrono::seconds timeout{0};  // 0: no limit
    // A new process group for the child (and what it starts). A tool that
    // runs helpers of its own keeps them in its group, so the group its
    // caller kills holds all of them.
    bool ownGroup = true;
};

struct ProcessResult {
    int exitCode = -1;   // exit status, or 128 + the signal that ended it
    std::string output;  // captured standard output and error
};

// Runs the program and waits until it and its group have ended. A program
// that cannot be found raises ZRSTD 1182, one that cannot be started the
// system error, one still running after the time-out ZRSTD 1196 (after its
// group has been killed).
ProcessResult RunProcess(const ProcessRun& run);

// The absolute path of a program: `name` itself when it holds a "/", else
// the first executable of that name on PATH (relative entries are never
// trusted). Missing: ZRSTD 1182.
std::string FindProgram(const std::string& name);

// True while a process of `group` still lives (zombies do not count: an
// orphan may stay one for long where nothing reaps it). Async-signal-safe
// and allocation-free, so a forked watchdog may call it.
bool ProcessGroupAlive(pid_t group) noexcept;

// Told of every child group as it starts and after it has ended (from the
// starting thread). The service watchdog listens, so that after a killed run
// it can end what the run left before it brings the services back.
// Each guard has its own watchdog, and guards end in any order, so observers
// are registered side by side, each for the life of its scope; a scope's end
// waits for a call to its observer in progress.
using ChildGroupObserver = std::function<void(pid_t group, bool started)>;
class ChildGroupObserverScope {
public:
    explicit ChildGroupObserverScope(ChildGroupObserver observer);
    ~ChildGroupObserverScope();
    ChildGroupObserverScope(const ChildGroupObserverScope&) = delete;
    ChildGroupObserverScope& operator=(const ChildGroupObserverScope&) = delete;

private:
    std::uint64_t m_id;
};

}  // namespace ZRSTD

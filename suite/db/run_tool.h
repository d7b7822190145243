// Starts one of the suite's command-line tools (or a tool they wrap) and
// waits until it has ended. The arguments go to exec as they are: no shell
// ever parses them.
#pragma once

#include <string>
#include <vector>

namespace ZRDB {

struct ToolRun {
    std::vector<std::string> argv;  // argv[0]: an absolute path, or a name looked up on PATH
    std::string workDir;            // empty: the caller's
    std::string input;              // standard input; empty: /dev/null
    std::string output;             // standard output (created 0600, replaced); empty: the caller's
    bool errorsToOutput = false;    // standard error into `output` too, else the caller's
};

// The tool's exit code, or 128 + the signal that ended it. A tool that
// cannot be started raises the system error (127 when exec fails).
int RunTool(const ToolRun& run);

}  // namespace ZRDB

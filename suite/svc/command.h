// Running the service managers' command-line tools. A command is always an
// argument vector handed to exec (no shell ever parses it), and every name
// that goes into one is checked first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ZRSTDSVC {

struct CommandResult {
    int exitCode = -1;   // exit status, or 128 + the signal that ended it
    std::string output;  // standard output and standard error together
};

// The absolute path of a program: `name` itself when it holds a "/", else
// the first executable of that name on PATH. Missing: ZRSTD 1182.
std::string FindProgram(const std::string& name);

// Runs argv[0] (resolved with FindProgram) with the rest as its arguments,
// standard input from /dev/null. A command still running after `timeout` is
// killed and raises ZRSTD 1196.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::seconds timeout = std::chrono::seconds(600));

// A name that goes into a command (service, cluster group): letters, digits
// and "_.@-", not starting with "-" (so no tool takes it for an option).
// Anything else raises ZRSTD 1186 naming `what`.
void CheckName(std::string_view name, std::string_view what);

}  // namespace ZRSTDSVC

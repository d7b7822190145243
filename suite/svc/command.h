// Running the service managers' command-line tools through the suite's
// launcher; every name that goes into a command is checked first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "std/process.h"

namespace ZRSTDSVC {

using CommandResult = ZRSTD::ProcessResult;
using ZRSTD::FindProgram;

// Runs argv with its standard output and error captured together. A command
// still running after `timeout` is killed and raises ZRSTD 1196.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::seconds timeout = std::chrono::seconds(600));

// A name that goes into a command (service, cluster group): letters, digits
// and "_.@-", not starting with "-" (so no tool takes it for an option).
// Anything else raises ZRSTD 1186 naming `what`.
void CheckName(std::string_view name, std::string_view what);

}  // namespace ZRSTDSVC

/*
 * Runs tool commands through the suite's process launcher with their output captured, and checks
 * names before they go into a command.
 */
#include "svc/command.h"

#include <fmt/format.h>

#include "std/error.h"

namespace ZRSTDSVC {

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    ZRSTD::ProcessRun run;
    run.argv = argv;
    run.capture = true;
    run.timeout = timeout;
    return ZRSTD::RunProcess(run);
}

void CheckName(std::string_view name, std::string_view what) {
    // Every character is checked, and the name must be 1 to 200 characters long: "db-1@x" passes,
    // while "-x" and "a b" fail.
    bool ok = !name.empty() && name.size() <= 200 && name.front() != '-';
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '@' || c == '-';
        ok = ok && allowed;
    }
    if (!ok) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("{} '{}'", what, name)});
}

}  // namespace ZRSTDSVC

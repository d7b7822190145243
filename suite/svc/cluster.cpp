/*
 * Takes the configured cluster group offline or brings it back through its control program ("pcs"
 * unless set otherwise), always with "--wait=300". The group name comes from the service settings
 * and is checked by CheckName before use. A nonzero exit code raises a general error that carries
 * the exit code and the captured output.
 */
#include "svc/cluster.h"

#include <fmt/format.h>

#include "std/error.h"
#include "std/trace.h"
#include "svc/command.h"
#include "svc/settings.h"

namespace ZRSTDSVC {
namespace {

constexpr const char* kWaitOption = "--wait=300";

// The control program and the group, checked before they go into a command.
std::vector<std::string> GroupCommand(const char* verb) {
    std::string program = FindProgram(LoadServiceSetting(kClusterControl, "pcs"));
    std::string group = LoadServiceSetting(kClusterGroup, "");
    CheckName(group, "cluster group");
    // StopClusterGroup relies on index 0 being the program and index 3 the group.
    return {program, "resource", verb, group, kWaitOption};
}

[[noreturn]] void ThrowFailed(const char* what, const CommandResult& r) {
    ZRSTD::ThrowGeneral(fmt::format("{} the cluster group failed (exit code {}): {}", what, r.exitCode, r.output));
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool StopClusterGroup() {
    std::vector<std::string> disable = GroupCommand("disable");
    // "pcs resource status GROUP" reports a disabled group with "(disabled)".
    CommandResult status = RunCommand({disable[0], "resource", "status", disable[3]});
    // A status query that fails does not count as disabled, so the disable is then tried.
    if (status.exitCode == 0 && Contains(status.output, "(disabled)")) return false;
    CommandResult r = RunCommand(disable);
    if (r.exitCode != 0) ThrowFailed("Taking offline", r);
    ZRSTD::Trace(4, "ZRSTDSVC", "Cluster group {} taken offline", disable[3]);
    return true;
}

void StartClusterGroup() {
    CommandResult r = RunCommand(StartClusterGroupCommand());
    if (r.exitCode != 0) ThrowFailed("Bringing back", r);
}

std::vector<std::string> StartClusterGroupCommand() { return GroupCommand("enable"); }

}  // namespace ZRSTDSVC

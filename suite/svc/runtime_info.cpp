/*
 * Keeps each component's runtime information as one section of a settings storage, under its
 * product, version and section name. Publishing records the time in milliseconds since the epoch,
 * the caller's pid and its kernel start ticks from /proc. Instantiate compares those ticks with a
 * fresh reading to tell a reused pid from the original process. Reads open the storage read-only;
 * writes create the storage when it is missing.
 */
#include "svc/runtime_info.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "prss/storage.h"
#include "std/error.h"

namespace ZRSTDSVC {
namespace {

// Section of a component: "<component>" or "<component>#<instance>".
std::string SectionOf(const ComponentId& id) {
    // Component "db" with instance "2" gives "db#2"; an empty instance gives just "db".
    return id.instance.empty() ? id.component : id.component + "#" + id.instance;
}

}  // namespace

long long ProcessStartTicks(int pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // The command name in parentheses may hold blanks; fields are counted
    // after its closing parenthesis, which starts at field 3 (state).
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first word after ')' is field 3, so n reaches 22 at the start ticks; a line with fewer
    // fields leaves the loop and gives -1.
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 22) return std::stoll(field);
    }
    return -1;
}

void PublishOwnRuntimeInfo(const std::string& location, const ComponentId& id) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    ZRPAR::Params values;
    values.Replace(kLastStartTime, ZRPAR::DateTime{now.count()});
    values.Replace(kPid, static_cast<std::int32_t>(::getpid()));
    values.Replace(kProcStart, static_cast<std::int64_t>(ProcessStartTicks(::getpid())));
    ZRPRCI_SetRuntimeInfo(location, id, values);
}

}  // namespace ZRSTDSVC

ZRPAR::ParamsPtr ZRPRCI_GetRuntimeInfo(const std::string& location, const ZRSTDSVC::ComponentId& id) {
    try {
        auto storage = ZRPRSS::CreateSettingsStorage(location, ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
        return storage->Read(id.product, id.version, ZRSTDSVC::SectionOf(id));
    } catch (const ZRSTD::Error& err) {
        // Only a ZRSTD not-found error becomes an empty tree; every other error propagates to the
        // caller.
        if (err.Module() == "ZRSTD" && err.Code() == ZRSTD::kErrorNotFound) return ZRPAR::Params::Create();
        throw;
    }
}

void ZRPRCI_SetRuntimeInfo(const std::string& location, const ZRSTDSVC::ComponentId& id, const ZRPAR::Params& values) {
    auto storage = ZRPRSS::CreateSettingsStorage(location, ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    storage->Update(id.product, id.version, ZRSTDSVC::SectionOf(id), values);
}

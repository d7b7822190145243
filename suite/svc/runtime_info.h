// Runtime information: what each running component of the suite tells
// about itself, one section per component in the runtime storage
// (ZRPRSS::kRuntimeInfo). Values:
//   "LastStartTime"  date-time  when the process started
//   "Pid"            int        its process id
//   "ProcStart"      long       the kernel's start time of that process (clock
//                               ticks since boot), so a reader can tell the
//                               process from a later one that got the same id
#pragma once

#include <string>

#include "par/params.h"

namespace ZRSTDSVC {

// A component: product, version, component name and instance.
struct ComponentId {
    std::string product;
    std::string version;
    std::string component;
    std::string instance;
};

inline constexpr const char* kLastStartTime = "LastStartTime";
inline constexpr const char* kPid = "Pid";
inline constexpr const char* kProcStart = "ProcStart";

// The kernel's start time of a process (field 22 of /proc/PID/stat);
// -1 when there is no such process.
long long ProcessStartTicks(int pid);

// Records the calling process as the running `id`: start time now, its pid
// and its kernel start time.
void PublishOwnRuntimeInfo(const std::string& location, const ComponentId& id);

}  // namespace ZRSTDSVC

// The runtime information of `id` in the storage at `location` (an empty
// tree when the component never ran).
ZRPAR::ParamsPtr ZRPRCI_GetRuntimeInfo(const std::string& location, const ZRSTDSVC::ComponentId& id);
// Puts `values` into the runtime information of `id`.
void ZRPRCI_SetRuntimeInfo(const std::string& location, const ZRSTDSVC::ComponentId& id, const ZRPAR::Params& values);

// The program's module name in the trace and the event log.
#pragma once

namespace ZRBK {

inline constexpr const char* kModule = "ZRBACKUP";

}  // namespace ZRBK

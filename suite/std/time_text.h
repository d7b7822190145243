// The current time as text, for names, logs and protocol headers.
#pragma once

#include <ctime>
#include <string>

namespace ZRSTD {

enum class TimeZone { kLocal, kUtc };

// `when` written with strftime's `format`, always in the C locale: names of
// days and months, and the digits, stay those a peer or a later run reads,
// whatever language the process runs in (a window's toolkit sets the user's
// locale for the whole process).
std::string FormatTime(std::time_t when, const char* format, TimeZone zone);

inline std::string FormatNow(const char* format, TimeZone zone) {
    return FormatTime(std::time(nullptr), format, zone);
}

// The current time with its milliseconds, for trace and event lines:
// `format`, then ".mmm", then `suffix`.
std::string FormatNowMs(const char* format, TimeZone zone, const char* suffix = "");

}  // namespace ZRSTD

#include "std/time_text.h"

#include <fmt/format.h>

#include <iomanip>
#include <locale>
#include <sstream>

namespace ZRSTD {

std::string FormatTime(std::time_t when, const char* format, TimeZone zone) {
    std::tm tm{};
    if (zone == TimeZone::kUtc || !localtime_r(&when, &tm)) gmtime_r(&when, &tm);
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::put_time(&tm, format);
    return text.str();
}

std::string FormatNowMs(const char* format, TimeZone zone, const char* suffix) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return fmt::format("{}.{:03}{}", FormatTime(now.tv_sec, format, zone), now.tv_nsec / 1000000, suffix);
}

}  // namespace ZRSTD

#include "std/time_text.h"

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

}  // namespace ZRSTD

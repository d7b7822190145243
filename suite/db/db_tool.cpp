#include "db/db_tool.h"

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "std/error.h"
#include "std/trace.h"
#include "std/time_text.h"

namespace ZRDB {

std::string ToolArgument(int argc, const char* const* argv, std::string_view name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return {};
}

void ToolLogLine(const std::string& text) {
    std::printf("%s %s\n", ZRSTD::FormatNow("%Y-%m-%d %H:%M:%S", ZRSTD::TimeZone::kLocal).c_str(), text.c_str());
    // The log is shared with the tools this one starts: keep the order.
    std::fflush(stdout);
    ZRSTD::TraceLine(1, "ZRDB", text);
}

unsigned ToolSessionCount() { return std::clamp(2 * std::thread::hardware_concurrency(), 2u, 4u); }

int RunToolMain(const char* program, int argc, const char* const* argv, const std::function<int()>& body) {
    int code = 1;
    try {
        ZRSTD::StartTrace(ZRSTD::GetTraceInfo(argc, argv), program);
        code = body();
    } catch (...) {
        const ZRERR::Error err = ZRERR::ConvertCurrentException();
        ToolLog("FAILED: {}", ZRERR::MakeUpFullErrorDescription(err, false));
        if (err.Code() == ZRSTD::kErrorSystem && err.SystemCode() == ENOSPC) code = kToolExitDiskFull;
    }
    ZRSTD::StopTrace();
    return code;
}

}  // namespace ZRDB

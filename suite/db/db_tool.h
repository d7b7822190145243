// What the suite's database tools (zrsqldmp, zrcmdbrs) share: their
// arguments, their log (standard output, which the caller sends to a file)
// and their outcome (0 only when everything succeeded).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ZRDB {

// The value after `name` ("-o FILE"), or "" when it is not given.
std::string ToolArgument(int argc, const char* const* argv, std::string_view name);

// A time-stamped line in the log, also written to the trace.
void ToolLogLine(const std::string& text);
template <typename... Args>
void ToolLog(fmt::format_string<Args...> format, Args&&... args) {
    ToolLogLine(fmt::format(format, std::forward<Args>(args)...));
}

// How many sessions the tools work with at once: two per processor (a
// session waits for the disk or the server part of the time), two to four,
// which keeps their memory well below 100 MB.
unsigned ToolSessionCount();

// Starts the trace ("-tl", "-tf"), runs `body` and turns any failure into a
// "FAILED" log line and exit code 1.
int RunToolMain(const char* program, int argc, const char* const* argv, const std::function<int()>& body);
// The exit status of a tool that failed because its disk was full, so that
// its caller reports a full disk as one.
inline constexpr int kToolExitDiskFull = 28;

}  // namespace ZRDB

// The suite's trace: lines written by module and level to the trace file.
// A line is written only when its module's level is at least the line's level.
// Levels in use: 1 failures and main steps, 4 details and measurements, 5 rare detail.
#pragma once

#include <chrono>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

namespace ZRSTD {

struct TraceInfo {
    int level = 0;                 // default level of every module; 0 means no trace
    std::string file;              // trace file; empty: <root>/log/<program>.trace.log
    std::vector<std::pair<std::string, int>> moduleLevels;  // "-tl MODULE=N" overrides
};

// Reads "-tl N", "-tl MODULE=N" (repeatable) and "-tf FILE" from argv.
// An unreadable level is taken as 0 for that switch.
TraceInfo GetTraceInfo(int argc, const char* const* argv);

// Starts writing trace lines; the file is created with mode 0600 and appended to.
void StartTrace(const TraceInfo& info, const std::string& programName);
void StopTrace() noexcept;

int GetModuleTraceLevel(std::string_view module) noexcept;
inline bool TraceEnabled(int level, std::string_view module) noexcept {
    return level <= GetModuleTraceLevel(module);
}

// Writes one line (a line end is added when the text has none).
void TraceLine(int level, std::string_view module, std::string_view text) noexcept;

template <typename... Args>
void Trace(int level, std::string_view module, fmt::format_string<Args...> format, Args&&... args) noexcept {
    if (!TraceEnabled(level, module)) return;
    try {
        TraceLine(level, module, fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
    }
}

// A time measurement: traces the start and the end of a function with the
// elapsed time, and whether it ended by an exception.
class Measure {
public:
    Measure(std::string_view module, std::string_view function, int level = 4);
    ~Measure();
    Measure(const Measure&) = delete;
    Measure& operator=(const Measure&) = delete;

private:
    std::string m_module;
    std::string m_function;
    int m_level;
    int m_uncaught;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace ZRSTD

// What the suite's database tools (zrsqldmp, zrcmdbrs) share: their
// arguments, their log (standard output, which the caller sends to a file)
// and their outcome (0 only when everything succeeded).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

// How far a tool has come, for its caller to show: "<done> <total>" (bytes,
// in the tool's own measure) in the file that "-p FILE" names, rewritten in
// place at most a few times a second. Without "-p" nothing is written; a
// file that cannot be written costs the progress, never the tool's work.
class ToolProgress {
public:
    ToolProgress(int argc, const char* const* argv);
    ~ToolProgress();
    ToolProgress(const ToolProgress&) = delete;
    ToolProgress& operator=(const ToolProgress&) = delete;

    void SetTotal(std::uint64_t total);
    // Safe from any thread.
    void Add(std::uint64_t bytes);
    // All of it is done.
    void Finish();

private:
    void Write();

    int m_fd = -1;
    std::atomic<std::uint64_t> m_done{0}, m_total{0};
    std::mutex m_lock;
};

struct ToolProgressFigures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// What a tool's progress file says; nothing while it says nothing readable.
std::optional<ToolProgressFigures> ReadToolProgress(const std::string& file);

// Starts the trace ("-tl", "-tf"), runs `body` and turns any failure into a
// "FAILED" log line and exit code 1.
int RunToolMain(const char* program, int argc, const char* const* argv, const std::function<int()>& body);
// The exit status of a tool that failed because its disk was full, so that
// its caller reports a full disk as one.
inline constexpr int kToolExitDiskFull = 28;

}  // namespace ZRDB

#include "db/db_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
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

ToolProgress::ToolProgress(int argc, const char* const* argv) {
    const std::string file = ToolArgument(argc, argv, "-p");
    if (file.empty()) return;
    m_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) ToolLog("the progress file '{}' cannot be written: {}", file, std::strerror(errno));
}

ToolProgress::~ToolProgress() {
    if (m_fd >= 0) ::close(m_fd);
}

void ToolProgress::SetTotal(std::uint64_t total) {
    m_total = total;
    Write();
}

void ToolProgress::Add(std::uint64_t bytes) {
    m_done += bytes;
    Write();
}

void ToolProgress::Finish() {
    m_done = m_total.load();
    Write();
}

void ToolProgress::Write() {
    std::lock_guard guard(m_lock);
    if (m_fd < 0) return;
    // Always the same length, written at the start: a reader sees the old
    // figures or the new ones, never a shorter text with a tail of the old.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%020llu %020llu\n", static_cast<unsigned long long>(m_done.load()),
                                static_cast<unsigned long long>(m_total.load()));
    if (::pwrite(m_fd, text, static_cast<size_t>(n), 0) != n) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::optional<ToolProgressFigures> ReadToolProgress(const std::string& file) {
    std::ifstream in(file);
    unsigned long long done = 0, total = 0;
    if (!(in >> done >> total) || done > total) return std::nullopt;
    return ToolProgressFigures{done, total};
}

unsigned ToolSessionCount() { return std::clamp(2 * std::thread::hardware_concurrency(), 2u, 4u); }

int RunToolMain(const char* program, int argc, const char* const* argv, const std::function<int()>& body) {
    int code = 1;
    try {
        ZRSTD::StartTrace(ZRSTD::GetTraceInfo(argc, argv), program);
        code = body();
    } catch (...) {
        const ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ToolLog("FAILED: {}", ZRSTD::MakeUpFullErrorDescription(err, false));
        if (err.Code() == ZRSTD::kErrorSystem && err.SystemCode() == ENOSPC) code = kToolExitDiskFull;
    }
    ZRSTD::StopTrace();
    return code;
}

}  // namespace ZRDB

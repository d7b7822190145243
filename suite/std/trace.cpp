#include "std/trace.h"
#include "std/fs_identity.h"
#include "std/text_escape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include "std/error.h"
#include "std/text_escape.h"
#include "std/paths.h"
#include "std/time_text.h"

namespace ZRSTD {
namespace {

struct TraceState {
    std::mutex lock;
    int fd = -1;
    int defaultLevel = 0;
    std::vector<std::pair<std::string, int>> moduleLevels;
};

TraceState& State() {
    static TraceState state;
    return state;
}

int ParseLevel(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > 100) return 100;
    }
    return value;
}

bool IsSwitch(const char* arg, std::string_view name) {
    return arg[0] == '-' && std::string_view(arg + 1) == name;
}

}  // namespace

TraceInfo GetTraceInfo(int argc, const char* const* argv) {
    TraceInfo info;
    for (int i = 1; i + 1 < argc && argv[i + 1]; ++i) {
        std::string_view value = argv[i + 1];
        if (IsSwitch(argv[i], "tl")) {
            if (auto eq = value.find('='); eq != std::string_view::npos)
                info.moduleLevels.emplace_back(std::string(value.substr(0, eq)), ParseLevel(value.substr(eq + 1)));
            else
                info.level = ParseLevel(value);
        } else if (IsSwitch(argv[i], "tf")) {
            info.file = std::string(value);
        }
    }
    return info;
}

void StartTrace(const TraceInfo& info, const std::string& programName) {
    auto& st = State();
    std::lock_guard guard(st.lock);
    st.defaultLevel = info.level;
    st.moduleLevels = info.moduleLevels;
    bool any = info.level > 0;
    for (auto& [m, l] : info.moduleLevels) any = any || l > 0;
    if (!any) return;
    std::string file = info.file;
    if (file.empty()) {
        CreateDirectories(GetLogDir(), 0750);
        file = JoinPath(GetLogDir(), programName + ".trace.log");
    }
    // The trace never holds secrets, but it does hold paths and names: owner
    // only. A file the caller named is opened with the caller's own rights.
    int fd = -1, error = 0;
    {
        std::optional<ScopedInvokingUser> as;
        if (!info.file.empty()) as.emplace();
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        error = errno;
    }
    if (fd < 0) ThrowSystemError(error, file);
    if (st.fd >= 0) ::close(st.fd);
    st.fd = fd;
}

void StopTrace() noexcept {
    auto& st = State();
    std::lock_guard guard(st.lock);
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    st.defaultLevel = 0;
    st.moduleLevels.clear();
}

int GetModuleTraceLevel(std::string_view module) noexcept {
    auto& st = State();
    if (st.fd < 0) return 0;
    for (auto& [m, l] : st.moduleLevels)
        if (m == module) return l;
    return st.defaultLevel;
}

void TraceLine(int level, std::string_view module, std::string_view text) noexcept {
    auto& st = State();
    try {
        const std::string stamp = FormatNowMs("%Y-%m-%d %H:%M:%S", TimeZone::kLocal);
        // One entry, one line: what a caller controls cannot start another.
        const size_t end = text.find_last_not_of('\n');
        const std::string_view body = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
        std::string line =
            fmt::format("{} [{}] {} {}: {}\n", stamp, ::getpid(), level, module, EscapeControl(body, "\t"));
        std::lock_guard guard(st.lock);
        if (st.fd < 0) return;
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(st.fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
    } catch (...) {
    }
}

Measure::Measure(std::string_view module, std::string_view function, int level)
    : m_module(module),
      m_function(function),
      m_level(level),
      m_uncaught(std::uncaught_exceptions()),
      m_start(std::chrono::steady_clock::now()) {
    ZRSTD::Trace(m_level, m_module, "-> {}", m_function);
}

Measure::~Measure() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    bool failed = std::uncaught_exceptions() > m_uncaught;
    ZRSTD::Trace(m_level, m_module, "<- {} ({} ms){}", m_function, ms, failed ? " with error" : "");
}

}  // namespace ZRSTD

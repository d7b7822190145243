#include "common/progress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "loc/localization.h"
#include "std/error.h"
#include "std/io_seam.h"
#include "std/trace.h"

namespace {

std::mutex g_sinkLock;
ZRBK::IZrUtLogPtr g_sink;
std::atomic<std::uint32_t> g_elapsedMark{0};
std::atomic<bool> g_lineOpen{false};
// The run's percentage as the sink last heard it.
std::atomic<int> g_percent{0};

std::uint32_t TickCount() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

namespace ZRBK {

void SetProgressSink(IZrUtLogPtr sink) {
    std::lock_guard guard(g_sinkLock);
    g_sink = std::move(sink);
}

IZrUtLogPtr GetProgressSink() {
    std::lock_guard guard(g_sinkLock);
    return g_sink;
}

}  // namespace ZRBK

void ReportMessage(const std::string& text, bool isError) {
    ZRSTD::Trace(1, "ZRUT", "{}: {}", isError ? "Error" : "Info", text);
    // Hold a reference for the call, so a sink replaced meanwhile stays alive.
    if (!text.empty()) g_lineOpen = text.back() != '\n';
    if (auto sink = ZRBK::GetProgressSink()) sink->OnMessage(text, isError);
}

void EndOpenLine() {
    if (g_lineOpen) ReportMessage("\n");
}

void SetProgress(int percent) {
    ZRSTD::Trace(4, "ZRUT", "ZRBK::SetProgress: {}", percent);
    // A step's end is a safe point: a stop asked for and swallowed by a
    // step that retries (a service's state) stops the run here. Not at the
    // end, when the backup is complete.
    if (percent < 100 && ZRSTD::StopSignal() != 0) ZRSTD::ThrowSystemError(EINTR, "the run");
    g_percent = percent;
    if (auto sink = ZRBK::GetProgressSink()) sink->OnProgress(percent);
}

void ReportTransfer(const std::string& name, std::uint64_t done, std::uint64_t total) {
    ZRSTD::Trace(5, "ZRUT", "ZRBK::ReportTransfer: {} {}/{}", name, done, total);
    if (auto sink = ZRBK::GetProgressSink()) sink->OnTransfer(name, done, total);
}

ProgressShare::ProgressShare(int endPercent) : m_from(g_percent), m_to(std::max(endPercent, m_from)) {}

void ProgressShare::Set(std::uint64_t done, std::uint64_t total) const {
    if (total == 0) return;
    const auto span = static_cast<std::uint64_t>(m_to - m_from);
    const int percent = m_from + static_cast<int>(span * std::min(done, total) / total);
    // Only forward: ticks from two threads, or a step that counts again,
    // never move the bar back.
    int seen = g_percent;
    while (percent > seen && seen >= m_from && seen < m_to)
        if (g_percent.compare_exchange_weak(seen, percent)) {
            if (auto sink = ZRBK::GetProgressSink()) sink->OnProgress(percent);
            return;
        }
}

struct ProgressTicker::Stop {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
};

ProgressTicker::ProgressTicker(std::function<void()> tick) : m_stop(std::make_shared<Stop>()) {
    m_thread = std::thread([stop = m_stop, tick = std::move(tick)] {
        for (;;) {
            try {
                tick();
            } catch (...) {
                ZRSTD::SayCurrentFailure(5, "ZRUT", "ProgressTicker");
            }
            std::unique_lock guard(stop->lock);
            if (stop->wake.wait_for(guard, std::chrono::milliseconds(250), [&] { return stop->stopping; })) return;
        }
    });
}

ProgressTicker::~ProgressTicker() {
    {
        std::lock_guard guard(m_stop->lock);
        m_stop->stopping = true;
    }
    m_stop->wake.notify_all();
    m_thread.join();
}

std::string TimeStampPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, "%X", &tm);
    return std::string(buf, n) + " \t";
}

std::string FormatElapsed(unsigned long d) {
    auto s = [](unsigned long v) { return std::to_string(v); };
    if (d < 1000) return ZRSTD::DoFormatMessage(ZRSTD::LocalizeString(ZRSTD::kTextElapsedMsec), {s(d)});
    if (d < 60000)
        return ZRSTD::DoFormatMessage(ZRSTD::LocalizeString(ZRSTD::kTextElapsedSec), {s(d / 1000), s(d % 1000)});
    if (d < 3600000)
        return ZRSTD::DoFormatMessage(ZRSTD::LocalizeString(ZRSTD::kTextElapsedMin),
                                      {s(d / 60000), s((d % 60000) / 1000), s((d % 60000) % 1000)});
    unsigned long h = d / 3600000, r = d - h * 3600000;
    return ZRSTD::DoFormatMessage(ZRSTD::LocalizeString(ZRSTD::kTextElapsedHours),
                                  {s(h), s(r / 60000), s((r % 60000) / 1000), s((r % 60000) % 1000)});
}

std::string ElapsedText(bool reset) {
    std::uint32_t now = TickCount();
    if (reset) {
        g_elapsedMark = now;
        return {};
    }
    std::uint32_t mark = g_elapsedMark;
    if (mark == 0) mark = now;
    // Both differences as unsigned 32-bit: the tick count may have wrapped.
    std::uint32_t a = now - mark, b = mark - now;
    g_elapsedMark = now;
    return FormatElapsed(a < b ? a : b);
}

/*
 * Passes lines, percentages and transfer counts to the trace and to an optional sink. It tracks
 * whether a step's line is still open and times steps from a mark that moves on each reading.
 * ProgressShare maps a step's own done/total into a slice of the run's percentage through the
 * Reporter's shared atomic percent. ProgressTicker polls a callback on its own thread until it is
 * destroyed.
 */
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

// Milliseconds of the monotonic clock, cut to 32 bits, so differences are only meaningful modulo
// 2^32.
std::uint32_t TickCount() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

namespace ZRBK {

Reporter::Reporter(IZrUtLogPtr sink) : m_sink(std::move(sink)), m_elapsedMark(TickCount()) {}

void Reporter::ReportMessage(const std::string& text, bool isError) {
    ZRSTD::Trace(1, "ZRUT", "{}: {}", isError ? "Error" : "Info", text);
    // StepStarted's text has no line end and leaves the line open; StepOk's closes it. An empty
    // text leaves the flag as it was.
    if (!text.empty()) m_lineOpen = text.back() != '\n';
    if (m_sink) m_sink->OnMessage(text, isError);
}

void Reporter::StepStarted(const std::string& text) { ReportMessage(TimeStampPrefix() + text); }

void Reporter::StepOk() { ReportMessage("OK " + ElapsedText() + "\n"); }

void Reporter::EndOpenLine() {
    if (m_lineOpen) ReportMessage("\n");
}

void Reporter::SetProgress(int percent) {
    ZRSTD::Trace(4, "ZRUT", "ZRBK::SetProgress: {}", percent);
    // A step's end is a safe point: a stop asked for and swallowed by a
    // step that retries (a service's state) stops the run here. Not at the
    // end, when the backup is complete.
    if (percent < 100 && ZRSTD::StopSignal() != 0) ZRSTD::ThrowSystemError(EINTR, "the run");
    m_percent = percent;
    if (m_sink) m_sink->OnProgress(percent);
}

void Reporter::ReportTransfer(const std::string& name, std::uint64_t done, std::uint64_t total) {
    ZRSTD::Trace(5, "ZRUT", "ZRBK::ReportTransfer: {} {}/{}", name, done, total);
    if (m_sink) m_sink->OnTransfer(name, done, total);
}

std::string Reporter::ElapsedText(bool reset) {
    const std::uint32_t now = TickCount();
    // The exchange reads the old mark and sets the new one in one step, so two callers never both
    // measure from the same mark.
    const std::uint32_t mark = m_elapsedMark.exchange(now);
    if (reset) return {};
    // Both differences as unsigned 32-bit: the tick count may have wrapped.
    const std::uint32_t a = now - mark, b = mark - now;
    // The smaller difference is taken. With mark 100 and now 1600, a is 1500 and b is near 2^32,
    // so 1500 is formatted with the arguments 1 and 500.
    return FormatElapsed(a < b ? a : b);
}

ProgressShare::ProgressShare(Reporter& reporter, int endPercent)
    : m_reporter(reporter), m_from(reporter.m_percent), m_to(std::max(endPercent, m_from)) {}

void ProgressShare::Set(std::uint64_t done, std::uint64_t total) const {
    if (total == 0) return;
    const auto span = static_cast<std::uint64_t>(m_to - m_from);
    // From 40 to 80 with 30 of 120 done: 40 + 40*30/120 = 50. A done beyond total counts as total.
    const int percent = m_from + static_cast<int>(span * std::min(done, total) / total);
    // Only forward: ticks from two threads, or a step that counts again,
    // never move the bar back.
    int seen = m_reporter.m_percent;
    // Once the run's percentage lies outside [m_from, m_to), for example after the step's own
    // SetProgress(endPercent), Set changes nothing. A failed compare_exchange reloads seen and the
    // test runs again.
    while (percent > seen && seen >= m_from && seen < m_to)
        if (m_reporter.m_percent.compare_exchange_weak(seen, percent)) {
            if (m_reporter.m_sink) m_reporter.m_sink->OnProgress(percent);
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
            // The tick runs first, then the thread waits up to 250 ms. The predicate also catches
            // a stop set before the wait began.
            if (stop->wake.wait_for(guard, std::chrono::milliseconds(250), [&] { return stop->stopping; })) return;
        }
    });
}

ProgressTicker::~ProgressTicker() {
    {
        std::lock_guard guard(m_stop->lock);
        // Setting the flag under the lock keeps the thread from missing it between its check and
        // its wait. The join then waits for a tick that is still running.
        m_stop->stopping = true;
    }
    m_stop->wake.notify_all();
    m_thread.join();
}

}  // namespace ZRBK

std::string TimeStampPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, "%X", &tm);
    // If strftime fails, n is 0 and the prefix is only the blank and the tab.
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
    // 3723004 ms gives h 1 and r 123004, which formats as 1 h, 2 min, 3 sec, 4 msec.
    unsigned long h = d / 3600000, r = d - h * 3600000;
    return ZRSTD::DoFormatMessage(ZRSTD::LocalizeString(ZRSTD::kTextElapsedHours),
                                  {s(h), s(r / 60000), s((r % 60000) / 1000), s((r % 60000) % 1000)});
}

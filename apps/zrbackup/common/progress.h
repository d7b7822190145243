// Progress output. The steps speak to the run's sink only through its
// Reporter; the console and the wizard each provide a sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ZRBK {

class IZrUtLog {
public:
    virtual ~IZrUtLog() = default;
    // One finished line of progress (it carries its own line end) or an error text.
    virtual void OnMessage(const std::string& text, bool isError) = 0;
    // A percentage 0-100 of the whole run.
    virtual void OnProgress(int percent) = 0;
    // How far one long piece of work of the current step (`name`: an upload,
    // a download, the database, a data folder) has come: `done` of `total`
    // bytes. A sink that cannot show it in place ignores it.
    virtual void OnTransfer(const std::string& /*name*/, std::uint64_t /*done*/, std::uint64_t /*total*/) {}
};
using IZrUtLogPtr = std::shared_ptr<IZrUtLog>;

// One run's progress output: the sink it speaks to, the run's percentage,
// whether a step's line is still open and the mark its step times count
// from. A front end makes one for each run and passes it down to the steps
// that report. Every operation may be called from any thread (the cloud
// driver's callbacks, the tickers); the sink must bear that too.
class Reporter {
public:
    // Without a sink, lines go to the trace only. Step times count from now.
    explicit Reporter(IZrUtLogPtr sink = nullptr);
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    void ReportMessage(const std::string& text, bool isError = false);
    // A step's line: the time of day and the step's text on entry
    // ("Verifying the backup..."), then "OK" and the step's time when it
    // succeeded.
    void StepStarted(const std::string& text);
    void StepOk();
    // Ends a step's line that a failure left open ("Checking paths..."), so
    // that what follows starts a line of its own.
    void EndOpenLine();
    // The run's percentage; below 100 also a point where a stop asked for
    // (SIGINT, SIGTERM) stops the run (EINTR).
    void SetProgress(int percent);
    // The progress of one long piece of work, for the sink (and the trace at level 5).
    void ReportTransfer(const std::string& name, std::uint64_t done, std::uint64_t total);
    // With reset: marks now and returns "". Otherwise the time since the
    // mark, as "(%1 msec)" and so on, and the mark moves to now.
    std::string ElapsedText(bool reset = false);

private:
    friend class ProgressShare;

    const IZrUtLogPtr m_sink;
    std::atomic<std::uint32_t> m_elapsedMark;
    std::atomic<bool> m_lineOpen{false};
    // The run's percentage as the sink last heard it.
    std::atomic<int> m_percent{0};
};

// A long step's share of the run's percentage: from where the run stands
// when the step starts up to `endPercent`. Set moves the run's percentage
// within it by the fraction done, never back and never past its end; the
// step's own SetProgress(endPercent) still ends it. Not a stop point: it may
// be called from any thread.
class ProgressShare {
public:
    ProgressShare(Reporter& reporter, int endPercent);
    void Set(std::uint64_t done, std::uint64_t total) const;

private:
    Reporter& m_reporter;
    int m_from, m_to;
};

// Calls `tick` on a thread of its own at once and then a few times a second
// until it is destroyed, for a step that learns how far it has come by
// looking (a file a tool writes, a counter of bytes copied). A failing tick
// is traced and ignored: progress never fails a run.
class ProgressTicker {
public:
    explicit ProgressTicker(std::function<void()> tick);
    ~ProgressTicker();
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

private:
    struct Stop;
    std::shared_ptr<Stop> m_stop;
    std::thread m_thread;
};

}  // namespace ZRBK

// The local time of day followed by a blank and a tab.
std::string TimeStampPrefix();
// The text of Reporter::ElapsedText for a given number of milliseconds.
std::string FormatElapsed(unsigned long ms);

// Progress output. The engine speaks to the one process-wide progress sink
// only through ReportMessage and SetProgress; the console and the wizard
// each provide a sink.
#pragma once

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

// Installs the process-wide sink (an empty pointer removes it).
void SetProgressSink(IZrUtLogPtr sink);
IZrUtLogPtr GetProgressSink();

}  // namespace ZRBK

void ReportMessage(const std::string& text, bool isError = false);
// Ends a step's line that a failure left open ("Checking paths..."), so
// that what follows starts a line of its own.
void EndOpenLine();
// The run's percentage; below 100 also a point where a stop asked for
// (SIGINT, SIGTERM) stops the run (EINTR).
void SetProgress(int percent);
// The progress of one long piece of work, for the sink (and the trace at level 5).
void ReportTransfer(const std::string& name, std::uint64_t done, std::uint64_t total);

// A long step's share of the run's percentage: from where the run stands
// when the step starts up to `endPercent`. Set moves the run's percentage
// within it by the fraction done, never back and never past its end; the
// step's own SetProgress(endPercent) still ends it. Not a stop point: it may
// be called from any thread.
class ProgressShare {
public:
    explicit ProgressShare(int endPercent);
    void Set(std::uint64_t done, std::uint64_t total) const;

private:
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

// The local time of day followed by a blank and a tab.
std::string TimeStampPrefix();
// With reset: marks now and returns "". Otherwise the time since the mark,
// as "(%1 msec)" and so on, and the mark moves to now.
std::string ElapsedText(bool reset = false);
// The same text for a given number of milliseconds.
std::string FormatElapsed(unsigned long ms);

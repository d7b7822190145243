// Progress output. The engine speaks to the one process-wide progress sink
// only through ReportMessage and SetProgress; the console and the wizard
// each provide a sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ZRUT {

class IZrUtLog {
public:
    virtual ~IZrUtLog() = default;
    // One finished line of progress (it carries its own line end) or an error text.
    virtual void OnMessage(const std::string& text, bool isError) = 0;
    // A percentage 0-100 of the whole run.
    virtual void OnProgress(int percent) = 0;
    // How far one long transfer (`name`, an upload or a download) has come:
    // `done` of `total` bytes. A sink that cannot show it in place ignores it.
    virtual void OnTransfer(const std::string& /*name*/, std::uint64_t /*done*/, std::uint64_t /*total*/) {}
};
using IZrUtLogPtr = std::shared_ptr<IZrUtLog>;

// Installs the process-wide sink (an empty pointer removes it).
void SetProgressSink(IZrUtLogPtr sink);
IZrUtLogPtr GetProgressSink();

}  // namespace ZRUT

void ReportMessage(const std::string& text, bool isError = false);
// Ends a step's line that a failure left open ("Checking paths..."), so
// that what follows starts a line of its own.
void EndOpenLine();
// The run's percentage; below 100 also a point where a stop asked for
// (SIGINT, SIGTERM) stops the run (EINTR).
void SetProgress(int percent);
// The progress of one long transfer, for the sink (and the trace at level 5).
void ReportTransfer(const std::string& name, std::uint64_t done, std::uint64_t total);

// The local time of day followed by a blank and a tab.
std::string TimeStampPrefix();
// With reset: marks now and returns "". Otherwise the time since the mark,
// as "(%1 msec)" and so on, and the mark moves to now.
std::string ElapsedText(bool reset = false);
// The same text for a given number of milliseconds.
std::string FormatElapsed(unsigned long ms);

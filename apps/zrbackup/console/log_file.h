// The console's progress sink: writes every line to standard output or
// appends it to a log file, as UTF-8 text (the character set of the
// system's locales). The percentage is never written: a file or a pipe
// reads the same as the screen. On a terminal, the line of a step that is
// still open also shows how far the step's long work has come (bytes done,
// percentage, rate and time left), rewritten in place a few times a second
// and replaced by the step's own end ("OK ..."), so that a finished run
// reads the same on a terminal as in a file. Elsewhere (a file, a pipe, the
// journal) there is one line per step and never a carriage return.
// Close waits for writes in progress, so lines from another thread are
// never cut off at the end of a run.
//
// Under systemd, standard output is often the journal: then every line of
// an error message starts on a line of its own with the journal's priority
// prefix "<3>", so the journal files it at priority "err".
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/progress.h"

namespace ZRBK {

class ZrUtLogFile : public IZrUtLog {
public:
    // An empty name, or a file that cannot be opened, means standard output.
    // The file is opened with the rights of the user who started the
    // program (the caller of sudo), never with root's on that user's behalf.
    explicit ZrUtLogFile(const std::string& fileName = {});
    ~ZrUtLogFile() override;
    ZrUtLogFile(const ZrUtLogFile&) = delete;
    ZrUtLogFile& operator=(const ZrUtLogFile&) = delete;

    void OnMessage(const std::string& text, bool isError) override;
    void OnProgress(int) override {}
    // Why the log file named could not be opened (an errno), or 0.
    int OpenError() const { return m_openError; }
    void OnTransfer(const std::string& name, std::uint64_t done, std::uint64_t total) override;
    // No more output; returns once every write in progress is done.
    void Close() noexcept;

private:
    // Writes unless the sink is closed; the caller holds m_lock, so that
    // lines from two threads never mix.
    void Write(const std::string& text) noexcept;

    std::FILE* m_stream = nullptr;
    bool m_ownFile = false;
    bool m_open = false;
    bool m_terminal = false;     // standard output is a terminal
    bool m_journal = false;      // the stream is the journal (JOURNAL_STREAM names it)
    bool m_lineStart = true;     // the last text written ended a line
    int m_openError = 0;
    // On a terminal: the text of the line still open (since the last line
    // end), whether progress is drawn after it, and the work it shows.
    std::string m_openLine;
    bool m_drawn = false;
    std::string m_workName;
    std::uint64_t m_workStartDone = 0;
    std::chrono::steady_clock::time_point m_workStart, m_lastDraw;
    std::mutex m_lock;
};

}  // namespace ZRBK

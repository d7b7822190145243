// The console's progress sink: writes every line to standard output or
// appends it to a log file, as UTF-8 text (the character set of the
// system's locales). The percentage is never written: a file or a pipe
// reads the same as the screen. On a terminal a long transfer shows its
// bytes and percentage on a line of its own that is rewritten in place.
// Close waits for writes in progress, so lines from another thread are
// never cut off at the end of a run.
//
// Under systemd, standard output is often the journal: then every line of
// an error message starts on a line of its own with the journal's priority
// prefix "<3>", so the journal files it at priority "err".
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/progress.h"

namespace ZRUT {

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
    void Write(const std::string& text) noexcept;
    // Writes unless the sink is closed.
    void Emit(const std::string& text);

    std::FILE* m_stream = nullptr;
    bool m_ownFile = false;
    bool m_open = false;
    bool m_terminal = false;     // standard output is a terminal
    std::string m_transferLine;  // the transfer whose line is open, if any
    bool m_journal = false;      // the stream is the journal (JOURNAL_STREAM names it)
    bool m_lineStart = true;     // the last text written ended a line
    int m_writers = 0;
    int m_openError = 0;
    std::mutex m_lock;
    std::condition_variable m_idle;
};

}  // namespace ZRUT

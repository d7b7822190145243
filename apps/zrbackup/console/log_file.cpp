#include "console/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "std/ascii.h"
#include "std/fs_identity.h"
#include "std/text_escape.h"

namespace ZRBK {
namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the program half-way through a backup or a restore. The signal is held
// back in this thread for the write and a SIGPIPE it caused is taken off,
// so the write only fails; the run goes on without its output.
class SigPipeHeld {
public:
    SigPipeHeld() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigPipeHeld() {
        sigset_t pending;
        sigpending(&pending);
        if (!m_alreadyPending && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec now {};
            while (sigtimedwait(&m_pipe, nullptr, &now) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigPipeHeld(const SigPipeHeld&) = delete;
    SigPipeHeld& operator=(const SigPipeHeld&) = delete;

private:
    sigset_t m_pipe, m_previous;
    bool m_alreadyPending;
};

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connects
// to the journal; a descriptor with the same identity writes into it.
bool IsJournalStream(int fd) {
    const char* value = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!value || std::sscanf(value, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Every line of `text` with the journal's prefix for priority "err".
std::string JournalErrorLines(const std::string& text, bool lineStart) {
    std::string out = lineStart ? "" : "\n";
    bool start = true;
    for (char c : text) {
        if (start && c != '\n') out += "<3>";
        out += c;
        start = c == '\n';
    }
    return out;
}

std::string SizeText(std::uint64_t bytes) {
    const auto b = static_cast<double>(bytes);
    if (bytes < (1u << 20)) return fmt::format("{:.0f} KB", b / 1024.0);
    if (bytes < (1ull << 30)) return fmt::format("{:.1f} MB", b / 1048576.0);
    return fmt::format("{:.2f} GB", b / 1073741824.0);
}

std::string DurationText(double seconds) {
    const auto s = static_cast<unsigned long long>(std::min(seconds, 359999.0) + 0.5);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// The columns a line takes on a terminal: a tab reaches the next multiple
// of eight, a UTF-8 sequence takes one.
std::size_t Columns(const std::string& line) {
    std::size_t columns = 0;
    for (unsigned char c : line) {
        if (c == '\t') columns = (columns / 8 + 1) * 8;
        else if ((c & 0xC0) != 0x80) ++columns;
    }
    return columns;
}

std::size_t TerminalColumns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return 80;
}

}  // namespace

ZrUtLogFile::ZrUtLogFile(const std::string& fileName) {
    if (!fileName.empty()) {
        // Appended, not inherited by child processes; opened with the rights
        // of the user who named it.
        int fd = -1;
        try {
            ZRSTD::ScopedInvokingUser as;
            fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) m_openError = errno;
        } catch (...) {
            m_openError = EPERM;
        }
        if (fd >= 0) {
            m_stream = ::fdopen(fd, "a");
            if (m_stream)
                m_ownFile = true;
            else
                ::close(fd);
        }
    }
    if (!m_stream) {
        m_stream = stdout;
        m_terminal = ::isatty(STDOUT_FILENO) == 1;
        m_journal = IsJournalStream(STDOUT_FILENO);
    }
    m_open = true;
}

ZrUtLogFile::~ZrUtLogFile() { Close(); }

void ZrUtLogFile::OnMessage(const std::string& text, bool isError) {
    if (text.empty()) return;
    // A path or a name inside a message never adds a line of its own.
    const std::string escaped = ZRSTD::EscapeOutputLine(text);
    std::string line = escaped;
    std::lock_guard guard(m_lock);
    // The progress drawn after the open line gives way to what comes.
    if (m_drawn) line.insert(0, "\r" + m_openLine + "\x1b[K");
    m_drawn = false;
    if (m_journal && isError) line = JournalErrorLines(line, m_lineStart);
    m_lineStart = text.back() == '\n';
    if (const auto end = escaped.rfind('\n'); end != std::string::npos) {
        m_openLine = escaped.substr(end + 1);
        m_workName.clear();
    } else {
        m_openLine += escaped;
    }
    Write(line);
}

void ZrUtLogFile::OnTransfer(const std::string& name, std::uint64_t done, std::uint64_t total) {
    if (!m_terminal) return;
    const auto now = std::chrono::steady_clock::now();
    done = std::min(done, total);
    std::lock_guard guard(m_lock);
    if (!m_open) return;
    if (name != m_workName || done < m_workStartDone) {
        m_workName = name;
        m_workStart = now;
        m_workStartDone = done;
    } else if (now - m_lastDraw < std::chrono::milliseconds(200) && done < total) {
        return;  // a few times a second is what an eye can follow
    }
    m_lastDraw = now;
    // The name, unless the step's line names it already.
    const std::string shown = ZRSTD::EscapeOutputLine(name);
    const std::string label =
        shown.empty() || ZRSTD::AsciiLower(m_openLine).find(ZRSTD::AsciiLower(shown)) != std::string::npos ? "" : " " + shown + ":";
    const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
    const std::string figures = fmt::format("{} {} of {} ({} %)", label, SizeText(done), SizeText(total), percent);
    // The longest text that fits the terminal's line: a wrapped line could
    // not be rewritten in place.
    std::vector<std::string> choices;
    const double seconds = std::chrono::duration<double>(now - m_workStart).count();
    if (seconds >= 1 && done > m_workStartDone) {
        const double rate = static_cast<double>(done - m_workStartDone) / seconds;
        choices.push_back(figures + ", " + SizeText(static_cast<std::uint64_t>(rate)) + "/s, " +
                          DurationText(static_cast<double>(total - done) / rate) + " left");
    }
    choices.push_back(figures);
    choices.push_back(fmt::format(" {} %", percent));
    const std::size_t width = TerminalColumns(::fileno(m_stream)) - 1;
    for (const auto& choice : choices) {
        if (Columns(m_openLine + choice) > width) continue;
        Write("\r" + m_openLine + choice + "\x1b[K");
        m_drawn = true;
        return;
    }
    // A terminal made narrower: what was drawn before goes.
    if (m_drawn) Write("\r" + m_openLine + "\x1b[K");
    m_drawn = false;
}

void ZrUtLogFile::Write(const std::string& text) noexcept {
    if (!m_open || text.empty()) return;
    SigPipeHeld held;
    // A line that cannot be written is lost; the run does not depend on it.
    if (std::fwrite(text.data(), 1, text.size(), m_stream) != text.size() || std::fflush(m_stream) != 0)
        std::clearerr(m_stream);
}

void ZrUtLogFile::Close() noexcept {
    std::lock_guard guard(m_lock);
    m_open = false;
    if (m_stream) {
        SigPipeHeld held;
        if (m_ownFile)
            std::fclose(m_stream);
        else
            std::fflush(m_stream);
    }
    m_stream = nullptr;
    m_ownFile = false;
}

}  // namespace ZRBK

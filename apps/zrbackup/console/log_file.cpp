#include "console/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "std/fs_identity.h"
#include "std/text_escape.h"

namespace ZRUT {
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
    std::string line = ZRSTD::EscapeOutputLine(text);
    {
        std::lock_guard guard(m_lock);
        // A message after a transfer starts below its line.
        if (!m_transferLine.empty()) line.insert(0, "\n");
        m_transferLine.clear();
        if (m_journal && isError) line = JournalErrorLines(line, m_lineStart);
        m_lineStart = text.back() == '\n';
    }
    Emit(line);
}

void ZrUtLogFile::OnTransfer(const std::string& name, std::uint64_t done, std::uint64_t total) {
    if (!m_terminal) return;
    std::string line;
    {
        std::lock_guard guard(m_lock);
        // Each transfer has a line of its own, rewritten in place.
        line = m_transferLine == name ? "\r" : "\n";
        m_transferLine = name;
    }
    const double mb = 1024.0 * 1024.0;
    line += fmt::format("  {}: {:.1f} of {:.1f} MB ({} %)", name, static_cast<double>(done) / mb,
                        static_cast<double>(total) / mb, total == 0 ? 100 : done * 100 / total);
    Emit(line);
}

void ZrUtLogFile::Emit(const std::string& text) {
    {
        std::lock_guard guard(m_lock);
        if (!m_open) return;
        ++m_writers;
    }
    if (!text.empty()) Write(text);
    {
        std::lock_guard guard(m_lock);
        --m_writers;
    }
    m_idle.notify_all();
}

void ZrUtLogFile::Write(const std::string& text) noexcept {
    SigPipeHeld held;
    // A line that cannot be written is lost; the run does not depend on it.
    if (std::fwrite(text.data(), 1, text.size(), m_stream) != text.size() || std::fflush(m_stream) != 0)
        std::clearerr(m_stream);
}

void ZrUtLogFile::Close() noexcept {
    std::unique_lock guard(m_lock);
    m_open = false;
    m_idle.wait(guard, [this] { return m_writers == 0; });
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

}  // namespace ZRUT

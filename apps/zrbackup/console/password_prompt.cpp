#include "console/password_prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/messages.h"
#include "common/progress.h"
#include "loc/localization.h"
#include "request/default_password.h"
#include "std/error.h"
#include "std/fs_identity.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

constexpr const char* kTerminal = "/dev/tty";
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the signal handler: the terminal and its mode before the prompt.
volatile sig_atomic_t g_quietFd = -1;
struct termios g_savedMode;

void RestoreAndRaise(int sig) {
    if (g_quietFd >= 0) ::tcsetattr(g_quietFd, TCSANOW, &g_savedMode);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

[[noreturn]] void ThrowConsoleFailure(Reporter& reporter, const char* what, int err) {
    reporter.ReportMessage(ZRSTD::LocalizeString(ZRSTD::kTextFailed) + " - " + what + "\n\n", true);
    ZRSTD::ThrowSystemError(err, kTerminal);
}

// The terminal without echo and without line editing, as long as it lives.
// Ctrl+C still ends the program, and the handler puts the mode back first.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) {
        if (::tcgetattr(fd, &g_savedMode) != 0) ZRSTD::ThrowSystemError(errno, kTerminal);
        struct termios quiet = g_savedMode;
        quiet.c_lflag &= ~(ECHO | ECHONL | ICANON);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        struct sigaction handler {};
        handler.sa_handler = RestoreAndRaise;
        sigemptyset(&handler.sa_mask);
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            ::sigaction(kSignals[i], nullptr, &m_previous[i]);
            // A signal the program was told to ignore stays ignored.
            if (m_previous[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &handler, nullptr);
        }
        g_quietFd = fd;
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
            int err = errno;
            Restore();
            ZRSTD::ThrowSystemError(err, kTerminal);
        }
    }
    ~QuietTerminal() { Restore(); }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    void Restore() noexcept {
        if (g_quietFd >= 0) ::tcsetattr(g_quietFd, TCSANOW, &g_savedMode);
        g_quietFd = -1;
        for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &m_previous[i], nullptr);
    }
    struct sigaction m_previous[std::size(kSignals)] {};
};

class Terminal {
public:
    explicit Terminal(Reporter& reporter)
        : m_reporter(reporter), m_fd(::open(kTerminal, O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (m_fd < 0) ThrowLocalizedError(ZRBK::kTextNoTerminal, std::strerror(errno));
    }
    ~Terminal() { ::close(m_fd); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    int Fd() const { return m_fd; }

    void Write(const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ThrowConsoleFailure(m_reporter, "Failed accessing console output buffer", n < 0 ? errno : EIO);
            done += static_cast<size_t>(n);
        }
    }

    // One entry up to the line end; nothing is echoed and every other
    // character, a backspace too, is part of it.
    ZRSTD::SecureString ReadEntry() {
        ZRSTD::SecureString entry;
        for (;;) {
            char c;
            ssize_t n = ::read(m_fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ZRSTD::ThrowSystemError(errno, kTerminal);
            // The terminal went away: no answer, not an empty one.
            if (n == 0) ZRSTD::ThrowGeneral("The terminal closed before the password was entered.");
            if (c == '\r' || c == '\n') break;
            entry += c;
        }
        Flush();
        return entry;
    }

    // Drops what was typed ahead, before a prompt asks for it.
    void Flush() {
        if (::tcflush(m_fd, TCIFLUSH) != 0) ZRSTD::ThrowSystemError(errno, kTerminal);
    }

private:
    Reporter& m_reporter;
    int m_fd;
};

// A password longer than this is no password but the wrong file.
constexpr size_t kMaxPasswordBytes = 4096;

// The first line of what `fd` holds, without its line end.
ZRSTD::SecureString ReadFirstLine(int fd, const std::string& what) {
    ZRSTD::SecureString line;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ZRSTD::ThrowSystemError(errno, what);
        if (n == 0 || c == '\n') break;
        if (line.size() >= kMaxPasswordBytes) ZRSTD::ThrowGeneral("The password in " + what + " is too long.");
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

ZRSTD::SecureString ReadPasswordFile(const std::string& path) {
    // Opened with the rights of the user who ran the program through sudo:
    // a file only root may read is not that user's password.
    const std::optional<ZRSTD::FsIdentity> caller = ZRSTD::InvokingUser();
    int fd = -1, error = 0;
    {
        ZRSTD::ScopedInvokingUser as;
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        error = errno;
    }
    if (fd < 0) ZRSTD::ThrowSystemError(error, path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    const bool owned = st.st_uid == (caller ? caller->uid : ::geteuid()) || st.st_uid == 0;
    if (!S_ISREG(st.st_mode) || !owned || (st.st_mode & 077) != 0)
        ZRSTD::ThrowGeneral("The password file '" + path +
                            "' must be a regular file of this account or root that nobody else can read or write "
                            "(chmod 600).");
    return ReadFirstLine(fd, "'" + path + "'");
}

ZRSTD::SecureString ReadPasswordStdin() { return ReadFirstLine(0, "standard input"); }

ZRSTD::SecureString AcquirePassword(Reporter& reporter) {
    ZRSTD::Measure measure("ZRBACKUP", "AcquirePassword");
    Terminal terminal(reporter);
    QuietTerminal quiet(terminal.Fd());
    terminal.Flush();
    terminal.Write(ZRBK::Text(ZRBK::kTextEnterPassword));
    ZRSTD::SecureString first = terminal.ReadEntry();
    terminal.Write("\n");
    terminal.Write(ZRBK::Text(ZRBK::kTextReenterPassword));
    ZRSTD::SecureString second = terminal.ReadEntry();
    terminal.Write("\n");
    if (first != second) ThrowLocalizedError(ZRBK::kTextPasswordsDiffer);
    return first;
}

}  // namespace ZRBK

#include "common/module.h"
#include "services/watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "std/error.h"
#include "std/process.h"
#include "std/trace.h"

extern char** environ;

namespace ZRBK {
namespace {

std::atomic<int> g_keptDescriptor{-1};

// Notes are five bytes: an operation and a number (a recovery's index, or
// a process group).
constexpr char kArm = 'A';
constexpr char kDisarm = 'R';
constexpr char kDone = 'D';
constexpr char kGroupStarted = 'G';
constexpr char kGroupEnded = 'g';
constexpr size_t kNoteSize = 5;
// Process groups of the run's tools that may be alive at one time.
constexpr size_t kMaxGroups = 64;

void Spawn(char* const* argv) {
    if (::fork() == 0) {
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
}

// The child's whole life. Only async-signal-safe calls from here on: the
// parent may have other threads, whose locks the child inherits held.
[[noreturn]] void WatchdogMain(int socket, const std::vector<ServiceWatchdog::Recovery>& recoveries,
                               const std::vector<std::vector<char*>>& argv, char* armed) {
    ::setsid();  // out of the terminal's reach: a Ctrl-C that ends the run must not end this too
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // The kept descriptor goes to 4, out of the way of the socket first.
    const int kept = g_keptDescriptor >= 0 ? ::fcntl(g_keptDescriptor, F_DUPFD, 10) : -1;
    if (socket != 3) ::dup2(socket, 3);
    if (kept >= 0) ::dup2(kept, 4);
    // Nothing else of the parent's is kept: another lock file would stay
    // locked as long as this process lives.
    ::syscall(SYS_close_range, kept >= 0 ? 5u : 4u, ~0u, 0u);

    pid_t groups[kMaxGroups] = {};
    char note[kNoteSize];
    size_t have = 0;
    for (;;) {
        ssize_t n = ::read(3, note + have, sizeof note - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the parent has gone
        have += static_cast<size_t>(n);
        if (have < sizeof note) continue;
        have = 0;
        std::uint32_t value;
        std::memcpy(&value, note + 1, sizeof value);
        switch (note[0]) {
            case kDone:
                ::_exit(0);
            case kArm:
            case kDisarm:
                if (value < recoveries.size()) armed[value] = note[0] == kArm;
                break;
            case kGroupStarted:
            case kGroupEnded:
                for (pid_t& g : groups) {
                    if (note[0] == kGroupStarted ? g == 0 : g == static_cast<pid_t>(value)) {
                        g = note[0] == kGroupStarted ? static_cast<pid_t>(value) : 0;
                        break;
                    }
                }
                break;
        }
    }
    // What the run started (a database tool in the middle of a load) must
    // be gone before the services see the data again.
    for (pid_t g : groups) {
        if (g > 0) ::kill(-g, SIGKILL);
    }
    for (pid_t g : groups) {
        for (int i = 0; g > 0 && i < 1000 && ZRSTD::ProcessGroupAlive(g); ++i) ::usleep(10000);
    }
    // All at once (set off in list order): getting the server back soon
    // matters more here than the order in which the services come up.
    for (size_t i = 0; i < recoveries.size(); ++i) {
        if (!armed[i]) continue;
        if (recoveries[i].continuePid > 0) ::kill(recoveries[i].continuePid, SIGCONT);
        else Spawn(argv[i].data());
    }
    while (::wait(nullptr) > 0 || errno == EINTR) {
    }
    ::_exit(0);
}

}  // namespace

void SetDescriptorKeptByWatchdog(int fd) noexcept { g_keptDescriptor = fd; }

ServiceWatchdog::ServiceWatchdog(std::vector<Recovery> recoveries)
    : m_recoveries(std::move(recoveries)), m_armed(m_recoveries.size(), 0) {
    if (m_recoveries.size() > 255) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"too many recoveries"});
    for (auto& r : m_recoveries) {
        std::vector<char*> argv;
        for (auto& a : r.command) argv.push_back(a.data());
        argv.push_back(nullptr);
        m_argv.push_back(std::move(argv));
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ZRSTD::Trace(1, ZRBK::kModule, "Service watchdog not started: socketpair failed, errno {}", errno);
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0) WatchdogMain(sv[1], m_recoveries, m_argv, m_armed.data());
    ::close(sv[1]);
    if (pid < 0) {
        ZRSTD::Trace(1, ZRBK::kModule, "Service watchdog not started: fork failed, errno {}", errno);
        ::close(sv[0]);
        return;
    }
    m_socket = sv[0];
    m_pid = pid;
    m_groups.emplace(
        [this](pid_t group, bool started) { Send(started ? kGroupStarted : kGroupEnded, static_cast<std::uint32_t>(group)); });
    ZRSTD::Trace(4, ZRBK::kModule, "Service watchdog {} started", pid);
}

ServiceWatchdog::~ServiceWatchdog() {
    if (m_pid < 0) return;
    m_groups.reset();
    Send(kDone, 0);
    ::close(m_socket);
    int status;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void ServiceWatchdog::Arm(size_t index) noexcept { Send(kArm, static_cast<std::uint32_t>(index)); }
void ServiceWatchdog::Disarm(size_t index) noexcept { Send(kDisarm, static_cast<std::uint32_t>(index)); }

void ServiceWatchdog::Send(char op, std::uint32_t value) noexcept {
    if (m_socket < 0) return;
    char note[kNoteSize] = {op};
    std::memcpy(note + 1, &value, sizeof value);
    // MSG_NOSIGNAL: a watchdog that has died must not take this process with it.
    if (::send(m_socket, note, sizeof note, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof note)) {
        ZRSTD::Trace(1, ZRBK::kModule, "Service watchdog {} does not listen, errno {}", m_pid, errno);
    }
}

}  // namespace ZRBK

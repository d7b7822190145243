/*
 * Suspends and resumes a component's process through a pidfd, kept in step with the component by
 * an exclusive flock on a per-component lock file in the run directory. Instantiate keeps the
 * pidfd only when the process is alive and its kernel start ticks match the runtime information.
 * Suspend takes the lock that a ChangeScope holds, waiting up to kChangeWait. It sends SIGSTOP
 * while holding the lock, then polls /proc until every thread shows state T.
 */
#include "svc/process_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "prss/storage.h"
#include "std/error.h"
#include "std/paths.h"
#include "std/trace.h"
#include "svc/command.h"

namespace ZRSTDSVC {
namespace {

constexpr const char* kTrace = "B2BCTL";
// A component finishes its current change well within this.
constexpr auto kChangeWait = std::chrono::seconds(10);
// A stop signal takes effect within milliseconds; this bounds a stuck one.
constexpr auto kStopWait = std::chrono::seconds(5);

// Called through syscall(): this C library's pidfd header lacks C++ linkage.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string Describe(const ZRSTDSVC::ComponentId& id) {
    return fmt::format("{}/{}/{}/{}", id.product, id.version, id.component, id.instance);
}

// The instance is not part of the name, so every instance of a component shares one lock; the
// other parts are checked because they become part of a file name.
std::string ChangeLockPath(const ZRSTDSVC::ComponentId& id) {
    ZRSTDSVC::CheckName(id.product, "product");
    ZRSTDSVC::CheckName(id.version, "version");
    ZRSTDSVC::CheckName(id.component, "component");
    std::string dir = ZRSTD::GetRunDir();
    ZRSTD::CreateDirectories(dir, 0750);
    return ZRSTD::JoinPath(dir, fmt::format("change.{}.{}.{}.lock", id.product, id.version, id.component));
}

int OpenLockFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link; the file is created if absent and never
    // truncated, and only its flock is used.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) ZRSTD::ThrowSystemError(errno, path);
    return fd;
}

// The state letter of a thread or process from its stat file; 0 when gone.
char StateOf(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // The last ')' is used because the command name may itself hold ')' or blanks; in "12 (a) b) T
    // 1" the letter two places after it is 'T'.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// True when every thread of the process is stopped by a signal.
bool AllThreadsStopped(int pid) {
    std::string taskDir = fmt::format("/proc/{}/task", pid);
    DIR* dir = ::opendir(taskDir.c_str());
    if (!dir) return false;
    bool all = true, any = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        any = true;
        all = all && StateOf(taskDir + "/" + entry->d_name + "/stat") == 'T';
    }
    ::closedir(dir);
    // A directory with no thread entries gives false, and so does a thread that vanished mid-scan
    // (state 0), so the caller polls again.
    return any && all;
}

}  // namespace

B2bProcessCtlProxy::B2bProcessCtlProxy(ZRSTDSVC::ComponentId id, int pid, int pidfd)
    : m_id(std::move(id)), m_pid(pid), m_pidfd(pidfd) {}

B2bProcessCtlProxy::~B2bProcessCtlProxy() { ::close(m_pidfd); }

void B2bProcessCtlProxy::Signal(int sig) const {
    if (PidfdSignal(m_pidfd, sig) != 0) {
        ZRSTD::ThrowSystemError(errno, fmt::format("signal {} to process {} ({})", sig, m_pid, Describe(m_id)));
    }
}

void B2bProcessCtlProxy::Suspend() {
    // Holding the component's change lock while the stop signal lands keeps
    // the process out of the middle of a change.
    int lock = OpenLockFile(ChangeLockPath(m_id));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{lock};
    auto deadline = std::chrono::steady_clock::now() + kChangeWait;
    // A non-blocking attempt every millisecond keeps the wait bounded by kChangeWait; EINTR is
    // retried.
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) ZRSTD::ThrowSystemError(errno, ChangeLockPath(m_id));
        if (std::chrono::steady_clock::now() >= deadline) {
            ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorTimeout,
                              {fmt::format("process {} ({}) did not finish its change", m_pid, Describe(m_id))});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Signal(SIGSTOP);
    deadline = std::chrono::steady_clock::now() + kStopWait;
    // The threads stop one by one, so their states are polled every 200 microseconds until all
    // show T or kStopWait has passed.
    while (!AllThreadsStopped(m_pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            PidfdSignal(m_pidfd, SIGCONT);  // a failed suspend leaves nothing half stopped
            ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorTimeout,
                              {fmt::format("process {} ({}) did not stop", m_pid, Describe(m_id))});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ZRSTD::Trace(4, kTrace, "Suspended process {} ({})", m_pid, Describe(m_id));
}

void B2bProcessCtlProxy::Resume() {
    Signal(SIGCONT);
    ZRSTD::Trace(4, kTrace, "Resumed process {} ({})", m_pid, Describe(m_id));
}

bool B2bProcessCtlProxy::IsResumable() const {
    if (PidfdSignal(m_pidfd, 0) != 0) return false;  // the process has ended
    // The state is read through the pid once signal 0 on the pidfd has shown the process alive; a
    // state other than T, or a process gone since, gives false.
    return StateOf(fmt::format("/proc/{}/stat", m_pid)) == 'T';
}

B2bProcessCtlProxyPtr Instantiate(const ZRSTDSVC::ComponentId& id, bool required) {
    auto info = ZRPRCI_GetRuntimeInfo(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kRuntimeInfo, 3), id);
    const ZRPAR::Value* pidValue = info->Find(ZRSTDSVC::kPid);
    const ZRPAR::Value* startValue = info->Find(ZRSTDSVC::kProcStart);
    // A missing Pid, or one not stored as Int, leaves pid 0, and then no pidfd is opened.
    int pid = pidValue && pidValue->GetKind() == ZRPAR::Kind::Int ? pidValue->AsInt() : 0;
    int pidfd = pid > 0 ? PidfdOpen(pid) : -1;
    if (pidfd >= 0 && startValue && startValue->GetKind() == ZRPAR::Kind::Long &&
        ZRSTDSVC::ProcessStartTicks(pid) != startValue->AsLong()) {
        ::close(pidfd);  // the id now belongs to another process
        pidfd = -1;
    }
    // The start time above was read while the pidfd's process was alive,
    // so it was that process's.
    if (pidfd >= 0 && PidfdSignal(pidfd, 0) != 0) {
        ::close(pidfd);
        pidfd = -1;
    }
    if (pidfd < 0) {
        ZRSTD::Trace(4, kTrace, "Component {} does not run (pid {})", Describe(id), pid);
        if (!required) return nullptr;
        throw ZRSTD::Error("ZRSTD", ZRSTD::kErrorNotFound, {Describe(id)})
            .WithMessage(fmt::format("The component {} does not run", Describe(id)));
    }
    return std::make_shared<B2bProcessCtlProxy>(id, pid, pidfd);
}

ChangeScope::ChangeScope(const ZRSTDSVC::ComponentId& id) : m_fd(OpenLockFile(ChangeLockPath(id))) {
    // Blocks while a Suspend or another ChangeScope of the same product, version and component
    // holds the lock. On any other error the file is closed here, because a constructor that
    // throws runs no destructor.
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            ::close(m_fd);
            ZRSTD::ThrowSystemError(err, ChangeLockPath(id));
        }
    }
}

ChangeScope::~ChangeScope() { ::close(m_fd); }

}  // namespace ZRSTDSVC

void ZRSTD_TerminateProcess(int pid) {
    // A pid of 0 or below is refused, since kill would then signal a process group or every
    // process; a process that is already gone (ESRCH) is not an error.
    if (pid <= 0) ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {fmt::format("process id {}", pid)});
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) ZRSTD::ThrowSystemError(errno, fmt::format("kill process {}", pid));
}

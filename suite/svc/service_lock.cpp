/*
 * Guards a service component by an exclusive flock on a lock file, with the hold shared inside one
 * process. A process-wide map from path to weak pointer lets every ServiceProcessLock of the same
 * path reuse one locked descriptor. flock locks belong to an open file description, so a second
 * open and flock of the same file in this process would conflict with its own hold. Wait polls
 * until the lock is taken or time runs out. AcquireLockForService only builds the path.
 */
#include "svc/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "std/error.h"
#include "std/paths.h"
#include "svc/command.h"

namespace ZRSTDSVC {

// Owns the one locked descriptor. When the last shared_ptr to it goes, the close releases the
// lock.
struct ServiceProcessLock::Hold {
    explicit Hold(int lockedFd) : fd(lockedFd) {}
    ~Hold() { ::close(fd); }  // closing the only descriptor unlocks the file
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    int fd;
};

namespace {

// The locks this process holds, by path.
std::mutex g_holdsMutex;
// Weak pointers, so the map never keeps a file locked. Expired entries stay in the map, but lock()
// on them returns null.
std::map<std::string, std::weak_ptr<ServiceProcessLock::Hold>> g_holds;

}  // namespace

ServiceProcessLock::ServiceProcessLock(std::string path) : m_path(std::move(path)) {}

bool ServiceProcessLock::Wait(int timeoutMs) {
    if (m_hold) return true;
    // With a negative timeout the deadline is never consulted (see the check below). With 100 ms,
    // roughly six tries 20 ms apart are made.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        {
            std::lock_guard guard(g_holdsMutex);
            // Checked under the mutex, so two threads cannot both open and lock the same path.
            if (auto held = g_holds[m_path].lock()) {
                m_hold = std::move(held);
                return true;
            }
            // O_NOFOLLOW refuses a symlink at the path. O_CLOEXEC keeps started child processes
            // from inheriting the descriptor and so the lock.
            int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) ZRSTD::ThrowSystemError(errno, m_path);
            // Polled rather than blocking, so a wait has an end and a
            // waiting service still notices its stop signal between tries.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_hold = std::make_shared<Hold>(fd);
                g_holds[m_path] = m_hold;
                return true;
            }
            int err = errno;
            ::close(fd);
            // EWOULDBLOCK means another process holds the lock and EINTR is only retried; any
            // other error is thrown.
            if (err != EWOULDBLOCK && err != EINTR) ZRSTD::ThrowSystemError(err, m_path);
        }
        // Checked after a failed try, so a timeout of 0 still makes one attempt.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ServiceProcessLockPtr AcquireLockForService(std::string_view product, std::string_view version, std::string_view component) {
    CheckName(product, "product");
    CheckName(version, "version");
    CheckName(component, "component");
    std::string dir = ZRSTD::GetRunDir();
    ZRSTD::CreateDirectories(dir, 0750);
    return std::make_shared<ServiceProcessLock>(
        ZRSTD::JoinPath(dir, fmt::format("svc.{}.{}.{}.lock", product, version, component)));
}

}  // namespace ZRSTDSVC

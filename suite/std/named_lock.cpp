#include "std/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"

namespace ZRSTD {

ProcessLock::ProcessLock(ProcessLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_holderPath(std::move(other.m_holderPath)),
      m_held(std::exchange(other.m_held, false)) {}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_holderPath = std::move(other.m_holderPath);
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

// Closing the descriptor releases the flock.
ProcessLock::~ProcessLock() {
    if (m_fd >= 0) ::close(m_fd);
}

bool ProcessLock::Wait(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // flock has no time-out of its own: try, then sleep a little.
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return m_held = true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) ZRSTD::ThrowSystemError(errno, "flock");
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - now));
    }
}

void ProcessLock::Announce(const std::string& text) const {
    try {
        ZRSTD::WriteFileAtomically(m_holderPath, text, 0644);
    } catch (...) {
        // Only those who wait miss it.
    }
}

std::string ProcessLock::Holder() const {
    try {
        const auto bytes = ZRSTD::ReadUntrustedFile(m_holderPath, 4096);
        std::string text(bytes.begin(), bytes.end());
        if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
        return text;
    } catch (...) {
        return {};
    }
}

ProcessLock AcquireLock(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        ZRSTD::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {name});
    ZRSTD::CreateDirectories(ZRSTD::GetRunDir(), 0750);
    const std::string path = ZRSTD::JoinPath(ZRSTD::GetRunDir(), name + ".lock");
    // Read access is enough for flock, so any account that may run the
    // program can share a lock file that another account created.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) ZRSTD::ThrowSystemError(errno, path);
    return ProcessLock(fd, ZRSTD::JoinPath(ZRSTD::GetRunDir(), name + ".holder"));
}

}  // namespace ZRSTD

// A machine-wide named lock: an exclusive flock on <root>/run/<name>.lock.
// The kernel drops it when the holder ends, however it ends, so a crashed
// run never leaves the machine locked.
#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace ZRSTD {

class ProcessLock {
public:
    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    ~ProcessLock();

    // Waits up to `timeout` for the lock; true when it is held then.
    bool Wait(std::chrono::milliseconds timeout);
    bool IsHeld() const noexcept { return m_held; }
    // The lock file's descriptor: a process that inherits it holds the lock
    // with this one until both have let go.
    int Descriptor() const noexcept { return m_fd; }
    // Says who holds it (a line of text in <name>.holder beside the lock
    // file), for those who wait; what the holder last said, or "".
    void Announce(const std::string& text) const;
    std::string Holder() const;

private:
    friend ProcessLock AcquireLock(const std::string& name);
    ProcessLock(int fd, std::string holderPath) noexcept : m_fd(fd), m_holderPath(std::move(holderPath)) {}
    int m_fd = -1;
    std::string m_holderPath;
    bool m_held = false;
};

// Opens the lock of `name` (creating its file); it is taken by Wait. A name
// is one file name: no "/" and not "." or "..".
ProcessLock AcquireLock(const std::string& name);

}  // namespace ZRSTD

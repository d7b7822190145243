// The service process lock: a lock file per service component under the run
// folder. The running service holds it for its whole life (the kernel drops
// it when the process ends, however it ends); whoever must be sure the
// service is not running waits for it. Unlike the run lock of
// std/named_lock.h, which is exclusive even within one process, this lock
// belongs to a process: a second ServiceProcessLock of the same component in
// a process that holds it shares the hold, and the file is unlocked when the
// last one lets go.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ZRSTDSVC {

class ServiceProcessLock {
public:
    explicit ServiceProcessLock(std::string path);
    ServiceProcessLock(const ServiceProcessLock&) = delete;
    ServiceProcessLock& operator=(const ServiceProcessLock&) = delete;

    // Waits up to `timeoutMs` (negative: without end) for the lock; true
    // when this object holds it. Holding it already returns true at once.
    bool Wait(int timeoutMs);
    const std::string& Path() const noexcept { return m_path; }

    struct Hold;  // the locked file, shared by the process's holders

private:
    std::string m_path;
    std::shared_ptr<Hold> m_hold;
};
using ServiceProcessLockPtr = std::shared_ptr<ServiceProcessLock>;

// The lock of a service component: <run>/svc.<product>.<version>.<component>.lock.
// Nothing is locked yet; Wait takes it.
ServiceProcessLockPtr AcquireLockForService(std::string_view product, std::string_view version, std::string_view component);

}  // namespace ZRSTDSVC

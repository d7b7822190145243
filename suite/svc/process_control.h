// The process-control proxy: suspends a running component of the suite in
// place (SIGSTOP) and resumes it (SIGCONT). The process is found through
// the component's runtime information and held by a pidfd, so a signal can
// never reach a later process that got the same id.
//
// A component may mark the stretches in which it changes the installation
// with a ChangeScope; a suspend waits for the current stretch to end, so a
// suspended component never leaves a change half made (a setting written
// but its file not yet).
#pragma once

#include <memory>
#include <string>

#include "svc/runtime_info.h"

namespace ZRSTDSVC {

class B2bProcessCtlProxy {
public:
    B2bProcessCtlProxy(ZRSTDSVC::ComponentId id, int pid, int pidfd);
    ~B2bProcessCtlProxy();
    B2bProcessCtlProxy(const B2bProcessCtlProxy&) = delete;
    B2bProcessCtlProxy& operator=(const B2bProcessCtlProxy&) = delete;

    // Stops the process and returns once every thread of it has stopped.
    void Suspend();
    // Lets a suspended process go on.
    void Resume();
    // True while the process still exists and is suspended, false when it
    // is lost (ended, or set going by someone else).
    bool IsResumable() const;

    int Pid() const noexcept { return m_pid; }

private:
    void Signal(int sig) const;
    ZRSTDSVC::ComponentId m_id;
    int m_pid;
    int m_pidfd;
};
using B2bProcessCtlProxyPtr = std::shared_ptr<B2bProcessCtlProxy>;

// The proxy of the running component `id`, found through its runtime
// information. When the component does not run (no "Pid", no such process,
// or a process that is not the one that published the information), a
// `required` component raises ZRSTD 1182 and another one gives an empty proxy.
B2bProcessCtlProxyPtr Instantiate(const ZRSTDSVC::ComponentId& id, bool required);

// Held by a component around each change it makes; a suspend waits for it
// (at most a few seconds) before it stops the process.
class ChangeScope {
public:
    explicit ChangeScope(const ZRSTDSVC::ComponentId& id);
    ~ChangeScope();
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

private:
    int m_fd;
};

}  // namespace ZRSTDSVC

// Ends a process at once (SIGKILL). A process that is already gone is fine.
void ZRSTD_TerminateProcess(int pid);

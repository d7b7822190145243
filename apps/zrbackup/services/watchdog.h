// The watchdog of a service guard: a small child process that brings the
// services back when this process dies while a guard holds them (killed,
// crashed, out of memory), so a lost backup run never leaves the server
// down. The normal path does not depend on it: the guards bring the
// services back themselves and then dismiss it.
//
// The guard lists its recoveries before it takes any effect, then arms each
// one just before taking the effect it undoes (stopping a service,
// suspending a process) and disarms it once it has undone that itself. The
// child reads these notes from a socket; end of file without a final "done"
// means this process has gone: the child then kills the process groups of
// the tools the run had started (the launcher tells it of each), waits
// until they are gone, and carries out all the armed recoveries at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "std/process.h"

namespace ZRBK {

// A descriptor every watchdog started from now on keeps open (-1: none):
// the run lock, so that after a killed run no other run starts before the
// watchdog has brought the services back.
void SetDescriptorKeptByWatchdog(int fd) noexcept;

class ServiceWatchdog {
public:
    // One recovery: run a command (argv with an absolute program path), or,
    // when `continuePid` is set, let that suspended process go on.
    struct Recovery {
        std::vector<std::string> command;
        int continuePid = 0;
    };

    // Starts the child. If it cannot be started the guard goes on without it
    // (traced): the normal path does not need it.
    explicit ServiceWatchdog(std::vector<Recovery> recoveries);
    // Tells the child the guard ended normally and waits for it to exit.
    ~ServiceWatchdog();
    ServiceWatchdog(const ServiceWatchdog&) = delete;
    ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

    void Arm(size_t index) noexcept;
    void Disarm(size_t index) noexcept;

private:
    void Send(char op, std::uint32_t value) noexcept;

    std::vector<Recovery> m_recoveries;
    // Prepared before the fork: the child must not allocate.
    std::vector<std::vector<char*>> m_argv;
    std::vector<char> m_armed;
    int m_socket = -1;
    pid_t m_pid = -1;
    std::optional<ZRSTD::ChildGroupObserverScope> m_groups;  // tells the watchdog of the run's tools
};

}  // namespace ZRBK

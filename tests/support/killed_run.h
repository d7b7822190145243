// A run in a child of the test program, killed (SIGKILL) while it stands at
// a chosen file operation: what a power cut or `kill -9` leaves behind.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "std/io_seam.h"

namespace zrtest {

// Forks; the child installs an I/O seam that stops the run at the first
// operation `stops` accepts, tells the parent, and waits there; then `run`.
// The parent kills the child at that moment and reaps it. Returns whether
// the run reached the operation (false: it ended before, and was not killed
// where the test meant).
inline bool KillRunAt(const std::function<bool(ZRSTD::IoOp, const std::string&)>& stops,
                      const std::function<void()>& run) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string& path) {
            if (stops(op, path)) {
                if (::write(ready[1], "k", 1) != 1) ::_exit(2);
                for (;;) ::pause();
            }
            return 0;
        });
        try {
            run();
        } catch (...) {
        }
        ::_exit(3);
    }
    ::close(ready[1]);
    char seen = 0;
    const bool reached = ::read(ready[0], &seen, 1) == 1;
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return reached;
}

}  // namespace zrtest

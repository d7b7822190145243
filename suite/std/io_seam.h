// The seam every file operation of a backup or a restore, and every start
// of a child process, passes first. Without an injector it does nothing;
// tests install one to fail the Nth operation with an error number (ENOSPC,
// EIO) or to stall it, and see that every step handles every failure.
#pragma once

#include <functional>
#include <string>

namespace ZRSTD {

// kJournal: a read of the change journal's queue (fs/change_journal.h).
enum class IoOp { kOpen, kWrite, kSync, kRename, kRemove, kCopy, kLaunch, kJournal };

// Returns the error number to fail the operation with, or 0 to let it go
// on (it may sleep first, to stall it).
using IoFaultInjector = std::function<int(IoOp op, const std::string& path)>;

// Installs an injector (none: the default) and returns the one it replaces.
IoFaultInjector SetIoFaultInjector(IoFaultInjector injector);

// Raises the system error 1181 naming `path` when the injector says so, or
// (EINTR) when a stop was asked for and no operation has taken it yet.
void CheckIo(IoOp op, const std::string& path);

// A stop the user asked for (SIGINT, SIGTERM): the next operation that
// passes the seam, or the next wait for a child process, fails once with
// EINTR, so the run stops where any failure may stop it. Only the first
// request counts. Safe to call from a signal handler.
void RequestStop(int signo) noexcept;
// The signal of the stop asked for (it stays set), or 0.
int StopSignal() noexcept;
// Takes a stop that no operation has taken yet: true once.
bool TakeStop() noexcept;
// Forgets any stop (a new run begins).
void ClearStop() noexcept;

}  // namespace ZRSTD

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

// Raises the system error 1181 naming `path` when the injector says so.
void CheckIo(IoOp op, const std::string& path);

}  // namespace ZRSTD

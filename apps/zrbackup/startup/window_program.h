// The window program, zrbackup-wizard: the only one that links the window's
// libraries. The console program zrbackup starts it when the window is asked
// for, so that a console run loads none of them.
#pragma once

#include <string>

#include "std/unique_fd.h"

namespace ZRBK {

inline constexpr const char* kWindowProgramName = "zrbackup-wizard";

// Opens the window program in `folder` for exec, after checking that only
// root can have put it there as it is: a regular file (not a link), owned by
// root, writable by no group and no other user. Anything else raises an
// error that names the file and says why.
ZRSTD::UniqueFd OpenWindowProgram(const std::string& folder);

// Replaces this process with the window program from this program's own
// folder (never from PATH or the environment), with the same arguments and
// environment. Returns only by raising an error.
[[noreturn]] void ExecWindowProgram(char** argv);

}  // namespace ZRBK

#include "startup/window_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "std/error.h"
#include "std/paths.h"

namespace ZRBK {

ZRSTD::UniqueFd OpenWindowProgram(const std::string& folder) {
    const std::string path = ZRSTD::JoinPath(folder, kWindowProgramName);
    // O_PATH: the file needs no read right to be executed; O_NOFOLLOW: a
    // link is refused, not followed.
    ZRSTD::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            ZRSTD::ThrowGeneral("The window program " + path +
                                " is not installed (package zrbackup-wizard). Run 'zrbackup -?' for the console "
                                "options.");
        ZRSTD::ThrowSystemError(errno, path);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        ZRSTD::ThrowGeneral("The window program " + path +
                            " is not started: it must be a regular file owned by root that no group or other user "
                            "may write.");
    return fd;
}

void ExecWindowProgram(char** argv) {
    ZRSTD::UniqueFd program = OpenWindowProgram(ZRSTD::GetModuleDirectory());
    // The checked file itself is executed, whatever happens to its name.
    ::fexecve(program.Get(), argv, environ);
    ZRSTD::ThrowSystemError(errno, ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), kWindowProgramName));
}

}  // namespace ZRBK

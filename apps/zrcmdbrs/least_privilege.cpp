#include "least_privilege.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "std/fs_identity.h"
#include "std/error.h"

namespace ZRCMDBRS {

std::string GiveUpRootPrivileges() {
    if (::geteuid() != 0) return std::to_string(::geteuid());
    const ZRSTD::FsIdentity nobody = ZRSTD::LookupFsIdentity("nobody");
    const pid_t parent = ::getppid();
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
        ::setresuid(nobody.uid, nobody.uid, nobody.uid) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        ZRSTD::ThrowSystemError(errno, "giving up root's rights");
    // A change of user clears the signal that ties this tool to its parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ZRSTD::ThrowSystemError(errno, "prctl");
    if (::getppid() != parent) ::_exit(1);
    return "nobody";
}

}  // namespace ZRCMDBRS

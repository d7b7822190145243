/*
 * Decides whether the process runs with administrative rights: effective uid 0, or the group
 * "zradmins" as effective group or among the supplementary groups, looked up by name on each call.
 */
#include "std/account.h"

#include <grp.h>
#include <unistd.h>

#include <vector>

namespace ZRSTD {

bool IfUsingAdministrativeAccount() {
    if (::geteuid() == 0) return true;
    struct group* admins = ::getgrnam("zradmins");
    if (!admins) return false;
    if (::getegid() == admins->gr_gid) return true;
    int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == admins->gr_gid) return true;
    return false;
}

}  // namespace ZRSTD

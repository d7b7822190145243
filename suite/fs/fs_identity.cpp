#include "fs/fs_identity.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "std/error.h"

namespace ZRSTD {
namespace {

thread_local std::optional<FsIdentity> t_current;

// setfsuid and setfsgid report the previous value, never an error; asking
// again tells whether the change took.
void SetFsIds(const FsIdentity& identity, bool groupFirst) {
    auto setGid = [&] {
        ::setfsgid(identity.gid);
        if (static_cast<gid_t>(::setfsgid(identity.gid)) != identity.gid)
            ThrowSystemError(EPERM, "setfsgid " + std::to_string(identity.gid));
    };
    auto setUid = [&] {
        ::setfsuid(identity.uid);
        if (static_cast<uid_t>(::setfsuid(identity.uid)) != identity.uid)
            ThrowSystemError(EPERM, "setfsuid " + std::to_string(identity.uid));
    };
    if (groupFirst) {
        setGid();
        setUid();
    } else {
        setUid();
        setGid();
    }
}

FsIdentity CurrentIds() {
    // With an argument that is no valid id the calls change nothing and
    // return the current value.
    return FsIdentity{static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))),
                      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))};
}

}  // namespace

FsIdentity LookupFsIdentity(const std::string& user) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) ThrowSystemError(rc, "getpwnam " + user);
    if (!found) ZRERR::ThrowError("ZRSTD", kErrorNotFound, {"user " + user});
    return FsIdentity{found->pw_uid, found->pw_gid};
}

ScopedFsIdentity::ScopedFsIdentity(const FsIdentity& identity) : m_saved(CurrentIds()), m_savedCurrent(t_current) {
    try {
        // The group goes first: it may need the rights the uid switch gives up.
        SetFsIds(identity, true);
    } catch (...) {
        SetFsIds(m_saved, false);
        throw;
    }
    t_current = identity;
}

ScopedFsIdentity::~ScopedFsIdentity() {
    try {
        SetFsIds(m_saved, false);
    } catch (...) {
        ZRERR::SayCurrentFailure(1, "ZRSTD", "ScopedFsIdentity::~ScopedFsIdentity");
    }
    t_current = m_savedCurrent;
}

std::optional<FsIdentity> CurrentFsIdentity() noexcept { return t_current; }

}  // namespace ZRSTD

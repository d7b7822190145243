#include "std/fs_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "std/error.h"

namespace ZRSTD {
namespace {

thread_local std::optional<FsIdentity> t_current;

// The groups of the calling thread only. The C library's setgroups changes
// every thread of the process; the system call changes the caller's.
std::vector<gid_t> ThreadGroups() {
    const int n = ::getgroups(0, nullptr);
    if (n < 0) ThrowSystemError(errno, "getgroups");
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (n > 0 && ::getgroups(n, groups.data()) != n) ThrowSystemError(errno, "getgroups");
    return groups;
}

void SetThreadGroups(const std::vector<gid_t>& groups) {
    if (groups == ThreadGroups()) return;
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) ThrowSystemError(errno, "setgroups");
}

// setfsuid and setfsgid report the previous value, never an error; asking
// again tells whether the change took.
void SetFsIds(const FsIdentity& identity, bool groupFirst) {
    auto setGid = [&] {
        SetThreadGroups(identity.groups);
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
                      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))), ThreadGroups()};
}

std::vector<gid_t> GroupsOf(const char* name, gid_t primary) {
    int n = 64;
    std::vector<gid_t> groups;
    for (;;) {
        groups.resize(static_cast<size_t>(n));
        const int asked = n;
        if (::getgrouplist(name, primary, groups.data(), &n) >= 0) break;
        if (n <= asked) n = asked * 2;
    }
    groups.resize(static_cast<size_t>(n));
    return groups;
}

// The account of `uid` with `gid` as its primary group (by default the
// account's own).
FsIdentity IdentityOf(uid_t uid, std::optional<gid_t> gid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) ThrowSystemError(rc, "getpwuid " + std::to_string(uid));
    if (!found) ZRSTD::ThrowError("ZRSTD", kErrorNotFound, {"user " + std::to_string(uid)});
    const gid_t primary = gid.value_or(found->pw_gid);
    return FsIdentity{uid, primary, GroupsOf(found->pw_name, primary)};
}

std::optional<unsigned> IdFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    unsigned id = 0;
    const char* end = value + std::strlen(value);
    auto [at, ec] = std::from_chars(value, end, id);
    if (ec != std::errc() || at != end || at == value)
        ZRSTD::ThrowError("ZRSTD", kErrorNotFound, {std::string(name) + " does not name an account"});
    return id;
}

}  // namespace

FsIdentity LookupFsIdentity(const std::string& user) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) ThrowSystemError(rc, "getpwnam " + user);
    if (!found) ZRSTD::ThrowError("ZRSTD", kErrorNotFound, {"user " + user});
    return FsIdentity{found->pw_uid, found->pw_gid, GroupsOf(found->pw_name, found->pw_gid)};
}

std::optional<FsIdentity> InvokingUser() {
    // Without root's rights the process can reach only what its user can.
    if (::geteuid() != 0) return std::nullopt;
    if (const uid_t real = ::getuid(); real != 0) return IdentityOf(real, ::getgid());
    const std::optional<unsigned> uid = IdFromEnvironment("SUDO_UID");
    if (!uid || *uid == 0) return std::nullopt;
    const std::optional<unsigned> gid = IdFromEnvironment("SUDO_GID");
    return IdentityOf(*uid, gid ? std::optional<gid_t>(*gid) : std::nullopt);
}

ScopedFsIdentity::ScopedFsIdentity(const FsIdentity& identity) : m_saved(CurrentIds()), m_savedCurrent(t_current) {
    try {
        // The groups go first: changing them needs the rights the uid
        // switch gives up.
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
        ZRSTD::SayCurrentFailure(1, "ZRSTD", "ScopedFsIdentity::~ScopedFsIdentity");
    }
    t_current = m_savedCurrent;
}

ScopedInvokingUser::ScopedInvokingUser() {
    if (auto user = InvokingUser()) m_as.emplace(*user);
}

std::optional<FsIdentity> CurrentFsIdentity() noexcept { return t_current; }

}  // namespace ZRSTD

// File-system identity of a thread: the user and groups whose rights decide
// what the thread may read and write. A copy made "as another user" runs
// with that user's identity, per thread, the way a thread would impersonate
// an account elsewhere; the process's other credentials stay as they are.
//
// The program runs as root on behalf of others (sudo): what such a caller
// names on the command line is opened inside a ScopedInvokingUser, so the
// caller reaches nothing that the caller could not reach alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ZRSTD {

struct FsIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    bool operator==(const FsIdentity&) const = default;
};

// The identity of the account `user` (its uid, primary group and
// supplementary groups); ZRSTD 1182 naming the account when there is none.
FsIdentity LookupFsIdentity(const std::string& user);

// The user on whose behalf the program runs, when that is someone other
// than root: the real user when it is not root (a set-user-id start),
// otherwise the user sudo names (SUDO_UID, with SUDO_GID as the primary
// group). None for root's own run. A SUDO_UID that names no account is an
// error (ZRSTD 1182): the run must not fall back to root's rights. None
// too when the process does not run as root: it has no rights to drop.
std::optional<FsIdentity> InvokingUser();

// Switches the calling thread's file-system uid, gid and supplementary
// groups for the scope and switches them back at its end. Leaving uid 0
// also drops the privileged file access of root (the kernel does that), so
// the checks are the user's. Only the calling thread changes.
class ScopedFsIdentity {
public:
    explicit ScopedFsIdentity(const FsIdentity& identity);
    ~ScopedFsIdentity();
    ScopedFsIdentity(const ScopedFsIdentity&) = delete;
    ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

private:
    FsIdentity m_saved;
    std::optional<FsIdentity> m_savedCurrent;
};

// The invoking user's identity for the scope (nothing changes in root's
// own run).
class ScopedInvokingUser {
public:
    ScopedInvokingUser();
    ScopedInvokingUser(const ScopedInvokingUser&) = delete;
    ScopedInvokingUser& operator=(const ScopedInvokingUser&) = delete;

private:
    std::optional<ScopedFsIdentity> m_as;
};

// The identity a ScopedFsIdentity set on the calling thread, if any. Helper
// threads that work for this thread take it over.
std::optional<FsIdentity> CurrentFsIdentity() noexcept;

}  // namespace ZRSTD

// File-system identity of a thread: the user and group whose rights decide
// what the thread may read and write. A copy made "as another user" runs
// with that user's identity, per thread, the way a thread would impersonate
// an account elsewhere; the process's other credentials stay as they are.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ZRSTD {

struct FsIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const FsIdentity&) const = default;
};

// The identity of the account `user` (its uid and primary group); ZRSTD
// 1182 naming the account when there is none.
FsIdentity LookupFsIdentity(const std::string& user);

// Switches the calling thread's file-system uid and gid for the scope and
// switches them back at its end. Leaving uid 0 also drops the privileged
// file access of root (the kernel does that), so the checks are the user's.
// Supplementary groups stay those of the process.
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

// The identity a ScopedFsIdentity set on the calling thread, if any. Helper
// threads that work for this thread take it over.
std::optional<FsIdentity> CurrentFsIdentity() noexcept;

}  // namespace ZRSTD

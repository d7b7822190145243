#include "common/module.h"
#include "database/auto_dacl.h"
#include "database/db_host.h"

#include <acl/libacl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "prss/storage.h"
#include "std/error.h"
#include "std/file.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

struct AclFree {
    void operator()(void* p) const noexcept { acl_free(p); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

Acl GetAcl(const std::string& path, acl_type_t type) {
    Acl acl(acl_get_file(path.c_str(), type));
    if (!acl) ZRSTD::ThrowSystemError(errno, path);
    return acl;
}

void SetAcl(const std::string& path, acl_type_t type, acl_t acl) {
    // A default list without entries means "none".
    const int rc = type == ACL_TYPE_DEFAULT && acl_entries(acl) == 0 ? acl_delete_def_file(path.c_str())
                                                                     : acl_set_file(path.c_str(), type, acl);
    if (rc != 0) ZRSTD::ThrowSystemError(errno, path);
}

// The entry of user `uid` in `acl`, or null.
acl_entry_t FindUser(acl_t acl, uid_t uid) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
        auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
        const bool match = qualifier && *qualifier == uid;
        acl_free(qualifier);
        if (match) return entry;
    }
    return nullptr;
}

// A copy of `base` in which `uid` may read and write (and search folders),
// or with `searchOnly` only search the folder.
Acl WithUser(acl_t base, uid_t uid, bool directory, const std::string& path, bool searchOnly = false) {
    Acl result(acl_dup(base));
    if (!result) ZRSTD::ThrowSystemError(errno, path);
    acl_t acl = result.get();
    // The calls below take the list by address and may move it.
    auto keep = [&] { (void)result.release(), result.reset(acl); };
    acl_entry_t entry = FindUser(acl, uid);
    bool ok = true;
    if (!entry) {
        ok = acl_create_entry(&acl, &entry) == 0;
        keep();
        ok = ok && acl_set_tag_type(entry, ACL_USER) == 0 && acl_set_qualifier(entry, &uid) == 0;
    }
    acl_permset_t perms;
    ok = ok && acl_get_permset(entry, &perms) == 0 &&
         (searchOnly || (acl_add_perm(perms, ACL_READ) == 0 && acl_add_perm(perms, ACL_WRITE) == 0)) &&
         (!directory || acl_add_perm(perms, ACL_EXECUTE) == 0) && acl_set_permset(entry, perms) == 0 &&
         acl_calc_mask(&acl) == 0;
    keep();
    if (!ok) ZRSTD::ThrowSystemError(errno, path);
    return result;
}

// Takes `uid`'s entry off the list at `path`, if it has one.
void RemoveUser(const std::string& path, acl_type_t type, uid_t uid) {
    Acl result = GetAcl(path, type);
    acl_t acl = result.get();
    acl_entry_t entry = FindUser(acl, uid);
    if (!entry) return;
    const bool ok = acl_delete_entry(acl, entry) == 0 && acl_calc_mask(&acl) == 0;
    (void)result.release(), result.reset(acl);
    if (!ok) ZRSTD::ThrowSystemError(errno, path);
    SetAcl(path, type, acl);
}

uid_t LookUpAccount(const std::string& account) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int rc = ::getpwnam_r(account.c_str(), &pw, buffer.data(), buffer.size(), &found);
    if (rc != 0) ZRSTD::ThrowSystemError(rc, "getpwnam_r " + account);
    if (!found) ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorNotFound, {account});
    return pw.pw_uid;
}

// Folders and files under `folder`; links are not followed and keep no list.
template <typename Visit>
void ForEachBelow(const std::string& folder, Visit visit) {
    namespace fs = std::filesystem;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const auto status = item.symlink_status();
        if (fs::is_directory(status) || fs::is_regular_file(status)) visit(item.path().string(), fs::is_directory(status));
    }
}

}  // namespace

std::string DatabaseServerAccount(int dbType) {
    return ZRSRV::LoadServerFlagText(kDbServerAccountSetting, dbType == kDbSqlServer ? "mssql" : "mysql");
}

std::unique_ptr<CAutoDACL> GrantDbServerAccess(const BackupPlace& place, const FlowData& flow) {
    if (!place.shareFolder.empty()) return nullptr;
    if (flow.nBackupDbType == kDbSqlServer && flow.pConnectionParams && !IsThisComputer(DbHostName(*flow.pConnectionParams))) {
        ZRSTD::Trace(4, kModule, "GrantDbServerAccess: the database server runs on another computer");
        return nullptr;
    }
    return std::make_unique<CAutoDACL>(place.folder, DatabaseServerAccount(flow.nBackupDbType));
}

struct CAutoDACL::Saved {
    std::string path;
    bool directory;
    Acl access;
    Acl defaults;  // folders only
};

CAutoDACL::CAutoDACL(const std::string& folder, const std::string& account, Reach reach)
    : m_folder(folder), m_account(account), m_reach(reach) {
    ZRDBG::Measure measure(kModule, "`anonymous-namespace'::CAutoDACL::CAutoDACL");
    m_uid = LookUpAccount(account);
    try {
        if (m_reach == Reach::kPassThrough) {
            Saved saved{m_folder, false, GetAcl(m_folder, ACL_TYPE_ACCESS), Acl()};
            Acl access = WithUser(saved.access.get(), m_uid, true, m_folder, true);
            m_saved.push_back(std::move(saved));
            SetAcl(m_folder, ACL_TYPE_ACCESS, access.get());
            return;
        }
        Grant(m_folder, true);
        ForEachBelow(m_folder, [this](const std::string& path, bool directory) { Grant(path, directory); });
    } catch (...) {
        RestoreSaved();
        throw;
    }
}

CAutoDACL::~CAutoDACL() {
    ZRDBG::Measure measure(kModule, "`anonymous-namespace'::CAutoDACL::~CAutoDACL");
    RestoreSaved();
    if (m_reach == Reach::kTree) RemoveFromNew();
}

void CAutoDACL::Grant(const std::string& path, bool directory) {
    Saved saved{path, directory, GetAcl(path, ACL_TYPE_ACCESS), directory ? GetAcl(path, ACL_TYPE_DEFAULT) : Acl()};
    Acl access = WithUser(saved.access.get(), m_uid, directory, path);
    Acl defaults;
    if (directory) {
        // A folder without a default list gets one made from its own list.
        defaults = WithUser(acl_entries(saved.defaults.get()) > 0 ? saved.defaults.get() : saved.access.get(), m_uid,
                            true, path);
    }
    m_saved.push_back(std::move(saved));  // saved before the change, so a failure below is undone too
    SetAcl(path, ACL_TYPE_ACCESS, access.get());
    if (directory) SetAcl(path, ACL_TYPE_DEFAULT, defaults.get());
}

void CAutoDACL::RestoreSaved() noexcept {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        try {
            SetAcl(it->path, ACL_TYPE_ACCESS, it->access.get());
            if (it->directory) SetAcl(it->path, ACL_TYPE_DEFAULT, it->defaults.get());
        } catch (...) {
            ZRERR::SayCurrentFailure(1, kModule, "CAutoDACL::RestoreSaved");
        }
    }
}

// What the database server created meanwhile inherited the account's entry
// from the default lists; it goes with the rest of the grant.
void CAutoDACL::RemoveFromNew() noexcept {
    std::set<std::string> known;
    for (const auto& saved : m_saved) known.insert(saved.path);
    try {
        ForEachBelow(m_folder, [&](const std::string& path, bool directory) {
            if (known.count(path)) return;
            RemoveUser(path, ACL_TYPE_ACCESS, m_uid);
            if (directory) RemoveUser(path, ACL_TYPE_DEFAULT, m_uid);
        });
    } catch (...) {
        ZRERR::SayCurrentFailure(1, kModule, "CAutoDACL::RemoveFromNew");
    }
}

}  // namespace ZRBK

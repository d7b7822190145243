#include "database/auto_dacl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/module.h"
#include "prss/storage.h"
#include "std/fs_identity.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRBK {
namespace {

struct AclFree {
    void operator()(void* p) const noexcept { acl_free(p); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

std::string RecordPath() { return ZRSTD::JoinPath(ZRSTD::GetRunDir(), "acl-grant"); }

// The path through which a list of an open folder is read and written:
// it names the very object the descriptor holds, whatever happens to the
// name meanwhile.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opens a folder, or a regular file in an open folder, never through a link.
ZRSTD::UniqueFd OpenFolder(const std::string& path) {
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd) ZRSTD::ThrowSystemError(errno, path);
    return fd;
}

std::optional<ZRSTD::UniqueFd> OpenFileIn(int folder, const std::string& name, const std::string& shown) {
    ZRSTD::UniqueFd fd{::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        ZRSTD::ThrowSystemError(errno, shown);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, shown);
    if (!S_ISREG(st.st_mode)) ZRSTD::ThrowGeneral("'" + shown + "' is not a regular file.");
    return fd;
}

std::string ToText(acl_t acl) {
    char* text = acl_to_text(acl, nullptr);
    if (!text) return {};
    std::string result(text);
    acl_free(text);
    return result;
}

Acl FromText(const std::string& text, const std::string& shown) {
    Acl acl(text.empty() ? acl_init(0) : acl_from_text(text.c_str()));
    if (!acl) ZRSTD::ThrowSystemError(errno, shown);
    return acl;
}

Acl GetAccess(int fd, const std::string& shown) {
    Acl acl(acl_get_fd(fd));
    if (!acl) ZRSTD::ThrowSystemError(errno, shown);
    return acl;
}

Acl GetDefault(int fd, const std::string& shown) {
    Acl acl(acl_get_file(ProcPath(fd).c_str(), ACL_TYPE_DEFAULT));
    if (!acl) ZRSTD::ThrowSystemError(errno, shown);
    return acl;
}

void SetAccess(int fd, acl_t acl, const std::string& shown) {
    if (acl_set_fd(fd, acl) != 0) ZRSTD::ThrowSystemError(errno, shown);
}

void SetDefault(int fd, acl_t acl, const std::string& shown) {
    // A default list without entries means "none".
    const std::string path = ProcPath(fd);
    const int rc = acl_entries(acl) == 0 ? acl_delete_def_file(path.c_str())
                                         : acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl);
    if (rc != 0) ZRSTD::ThrowSystemError(errno, shown);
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

// A copy of `base` in which `uid` may read and write (and search, when
// `search`).
Acl WithUser(acl_t base, uid_t uid, bool search, const std::string& shown) {
    Acl result(acl_dup(base));
    if (!result) ZRSTD::ThrowSystemError(errno, shown);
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
    ok = ok && acl_get_permset(entry, &perms) == 0 && acl_add_perm(perms, ACL_READ) == 0 &&
         acl_add_perm(perms, ACL_WRITE) == 0 && (!search || acl_add_perm(perms, ACL_EXECUTE) == 0) &&
         acl_set_permset(entry, perms) == 0 && acl_calc_mask(&acl) == 0;
    keep();
    if (!ok) ZRSTD::ThrowSystemError(errno, shown);
    return result;
}

// Takes `uid`'s entry off the access list of an open file, if it has one.
void RemoveUser(int fd, uid_t uid, const std::string& shown) {
    Acl result = GetAccess(fd, shown);
    acl_t acl = result.get();
    acl_entry_t entry = FindUser(acl, uid);
    if (!entry) return;
    const bool ok = acl_delete_entry(acl, entry) == 0 && acl_calc_mask(&acl) == 0;
    (void)result.release(), result.reset(acl);
    if (!ok) ZRSTD::ThrowSystemError(errno, shown);
    SetAccess(fd, acl, shown);
}

std::string NameIn(const std::string& folder, const std::string& file) {
    return file.substr(folder.size() + (folder.back() == '/' ? 0 : 1));
}

// Puts the recorded lists back and takes the account off a file that did
// not exist before.
void PutBack(const nlohmann::json& record) {
    const std::string folder = record["folder"];
    const std::string file = record["file"];
    const auto uid = record["uid"].get<uid_t>();
    ZRSTD::UniqueFd dir = OpenFolder(folder);
    SetAccess(dir.Get(), FromText(record["folderAccess"], folder).get(), folder);
    SetDefault(dir.Get(), FromText(record["folderDefault"], folder).get(), folder);
    auto fd = OpenFileIn(dir.Get(), NameIn(folder, file), file);
    if (!fd) return;
    if (record["fileAccess"].is_string()) SetAccess(fd->Get(), FromText(record["fileAccess"], file).get(), file);
    else RemoveUser(fd->Get(), uid, file);
}

}  // namespace

std::string DatabaseServerAccount() {
    const std::string registry = ZRPRSS::GetRegistryLocation();
    if (!ZRSTD::IfExists(registry)) return kDefaultDbServerAccount;
    auto storage = ZRPRSS::CreateSettingsStorage(registry, ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    if (!storage->Exists(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "ServerFlags"))
        return kDefaultDbServerAccount;
    return storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "ServerFlags")
        ->GetString(kDbServerAccountSetting, kDefaultDbServerAccount);
}

CAutoDACL::CAutoDACL(const std::string& folder, const std::string& file)
    : m_folder(folder), m_file(file), m_uid(ZRSTD::LookupFsIdentity(DatabaseServerAccount()).uid) {
    ZRSTD::Measure measure(kModule, "CAutoDACL::CAutoDACL");
    ZRSTD::UniqueFd dir = OpenFolder(folder);
    Acl access = GetAccess(dir.Get(), folder), defaults = GetDefault(dir.Get(), folder);
    auto fileFd = OpenFileIn(dir.Get(), NameIn(folder, file), file);
    Acl fileAccess = fileFd ? GetAccess(fileFd->Get(), file) : Acl();
    m_fileExisted = fileFd.has_value();

    // Recorded before anything changes: a run killed in between leaves the
    // way back to the next run.
    nlohmann::json record = {{"folder", folder},
                             {"file", file},
                             {"uid", m_uid},
                             {"folderAccess", ToText(access.get())},
                             {"folderDefault", ToText(defaults.get())},
                             {"fileAccess", fileFd ? nlohmann::json(ToText(fileAccess.get())) : nlohmann::json()}};
    ZRSTD::CreateDirectories(ZRSTD::GetRunDir(), 0755);
    ZRSTD::WriteFileAtomically(RecordPath(), record.dump(), 0600);
    try {
        SetAccess(dir.Get(), WithUser(access.get(), m_uid, true, folder).get(), folder);
        // A folder without a default list gets one made from its own list.
        acl_t base = acl_entries(defaults.get()) > 0 ? defaults.get() : access.get();
        SetDefault(dir.Get(), WithUser(base, m_uid, true, folder).get(), folder);
        if (fileFd) SetAccess(fileFd->Get(), WithUser(fileAccess.get(), m_uid, false, file).get(), file);
    } catch (...) {
        UndoLeftoverGrant();
        throw;
    }
}

CAutoDACL::~CAutoDACL() {
    ZRSTD::Measure measure(kModule, "CAutoDACL::~CAutoDACL");
    UndoLeftoverGrant();
}

void UndoLeftoverGrant() noexcept {
    try {
        const std::string path = RecordPath();
        if (!ZRSTD::IfExists(path)) return;
        const auto bytes = ZRSTD::ReadFile(path);
        try {
            PutBack(nlohmann::json::parse(bytes.begin(), bytes.end()));
        } catch (...) {
            // A folder that is gone needs nothing put back.
            ZRSTD::SayCurrentFailure(1, kModule, "UndoLeftoverGrant");
        }
        ZRSTD::DeletePath(path);
    } catch (...) {
        ZRSTD::SayCurrentFailure(1, kModule, "UndoLeftoverGrant");
    }
}

}  // namespace ZRBK

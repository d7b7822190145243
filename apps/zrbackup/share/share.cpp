#include "share/share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/messages.h"
#include "database/db_host.h"
#include "fs/tree_copy.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "share/samba.h"
#include "std/fs_identity.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRBKP_FFS {
namespace {

constexpr const char* kTrace = "ZRBKP_FFS";
enum State : int { kFinished = -1, kDecide = 0, kRemote = 1, kLocal = 2 };
constexpr const char* kUserShare = "usershare";
constexpr const char* kInclude = "include";

// The record is kept on disk from before the first change until the last
// one is undone, so that a killed run's share can be removed by the next.
void KeepRecord(const ZRPAR::Params& record) {
    ZRSTD::CreateDirectories(ZRSTD::GetRunDir(), 0750);
    ZRPAR::SerializeToFile(ShareRecordPath(), record, 0600);
}

std::string ThisHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) ZRSTD::ThrowSystemError(errno, "gethostname");
    std::string host = name;
    return host.substr(0, host.find('.'));
}

// Runs one step of the clean-up; a failure is traced and the others go on.
template <typename Step>
bool Undo(const char* what, Step step) noexcept {
    try {
        step();
        return true;
    } catch (...) {
        ZRERR::SayCurrentFailure(1, kTrace, what);
        return false;
    }
}

struct Setup {
    ZRPAR::ParamsPtr record = ZRPAR::Params::Create();
    uid_t guest = 0;  // the account smbd gives a guest
    bool readOnly = false;
};


// The share's folder and what passes through it belong to the guest
// account for as long as the share exists; the folder is this run's own
// and goes with the share, so nothing needs to be given back.
void GiveToGuest(const std::string& path, uid_t guest) {
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd || ::fchown(fd.Get(), guest, static_cast<gid_t>(-1)) != 0) ZRSTD::ThrowSystemError(errno, path);
}

// State 0: is a share needed?
int SetupShare_Unknown(const std::string& settingsStoragePath, Setup& setup) {
    auto storage = ZRPRSS::CreateSettingsStorage(settingsStoragePath, ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    auto settings = storage->Read("1093", "1.0.0.0", "87");
    ZRPAR::ParamsPtr connection = ZRPAR::Params::Create();
    if (const ZRPAR::Value* data = settings->Find("ZRSRV_CONNECTION_DATA"); data && data->GetKind() == ZRPAR::Kind::Params)
        connection = data->AsParams();
    const ZRPAR::Value* type = connection->Find("ZRDBCON_DBTYPE");
    const std::string dbType = type && type->GetKind() == ZRPAR::Kind::String ? type->AsString() : "MSSQLSRV";
    if (dbType != "MSSQLSRV") return kFinished;
    const std::string host = ZRBK::DbHostName(*settings);
    ZRSTD::Trace(4, kTrace, "SetupShare_Unknown: database server '{}'", host);
    if (ZRBK::IsThisComputer(host)) return kFinished;
    if (ZRSRV::LoadServerFlag("ZRBACKUP_DisableAI", true)) ThrowLocalizedError(44);
    setup.record->Replace("DbHostName", host);
    return kRemote;
}

// State 1: a share on the database server's computer. This program moves
// the database file only through a folder of this computer, which a share
// over there would be only once mounted here: the share is made on this
// computer instead.
int SetupShare_Remote(Setup& setup) {
    const std::string host = setup.record->GetString("DbHostName", "");
    if (host.empty()) ZRSTD::ThrowGeneral("Assertion failed: szwDbHostName[0]");
    ZRSTD::Trace(1, kTrace, "ZRBKP_FFS::SetupShare_RemoteAccess: no share on '{}'; the folder is shared from this computer",
                 host);
    return kLocal;
}

void MakeShareFolder(const std::string& folder) {
    try {
        ZRSTD::DeletePath(folder);
    } catch (const ZRERR::Error& err) {
        ZRERR::SayFailure2(5, err, kTrace, "SetupShareI");
    }
    // A new folder of this run's own (a name that someone else took fails
    // here), open to the owner only; the guest account is added below.
    ZRSTD::CheckIo(ZRSTD::IoOp::kOpen, folder);
    if (::mkdir(folder.c_str(), 0700) != 0) ZRSTD::ThrowSystemError(errno, folder);
}

void ShareThroughInclude(const SambaSetup& samba, Setup& setup, const std::string& folder) {
    std::string text;
    // A database server logs in with an account this computer does not
    // know: smbd must take such a login as a guest.
    if (SambaParameter(samba, "map to guest") == "Never") {
        setup.record->Replace("EnabledGuest", true);
        KeepRecord(*setup.record);
        text = "[global]\n   map to guest = Bad User\n";
    }
    text += IncludeShareSection(kShareName, folder, kShareRemark, AddressesOf(setup.record->GetString("DbHostName")),
                                setup.readOnly);
    ZRSTD::WriteFileAtomically(samba.include, text, 0644);
    ReloadSmbd(samba);
}

void ShareAsUserShare(const SambaSetup& samba, Setup& setup, const std::string& folder) {
    // A user share cannot change how smbd treats guests: it must already
    // let them in.
    if (SambaParameter(samba, "usershare allow guests") != "Yes" || SambaParameter(samba, "map to guest") == "Never")
        ZRSTD::ThrowGeneral("smbd (" + samba.config + ") does not let guests into user shares; set 'usershare allow "
                            "guests = yes' and 'map to guest = Bad User', or give smbd a private include "
                            "(server flag ZRBACKUP_SambaInclude).");
    if (UserShareExists(samba, kShareName)) DeleteUserShare(samba, kShareName);
    AddUserShare(samba, kShareName, folder, kShareRemark, setup.readOnly);
}

// The share on this computer.
void SetupShareI(Setup& setup) {
    const SambaSetup samba = CurrentSambaSetup();
    if (!SmbdRuns(samba))
        ZRSTD::ThrowGeneral("No Samba server (smbd, " + samba.config + ") runs on this computer to share the backup "
                            "folder with the database server '" + setup.record->GetString("DbHostName") + "'.");
    const std::string folder = (std::filesystem::temp_directory_path() / kShareName).string();
    ZRPAR::Params& record = *setup.record;
    record.Replace("Folder", folder);
    record.Replace("Mechanism", std::string(samba.include.empty() ? kUserShare : kInclude));
    record.Replace("SambaConfig", samba.config);
    record.Replace("SambaInclude", samba.include);
    record.Replace("Share", "\\\\" + ThisHostName() + "\\" + kShareName);
    KeepRecord(record);
    try {
        MakeShareFolder(folder);
        setup.guest = ZRSTD::LookupFsIdentity(SambaParameter(samba, "guest account")).uid;
        GiveToGuest(folder, setup.guest);
        if (samba.include.empty()) ShareAsUserShare(samba, setup, folder);
        else ShareThroughInclude(samba, setup, folder);
    } catch (...) {
        CleanShare(record);
        throw;
    }
    ZRSTD::Trace(4, kTrace, "Share {} of '{}' made ({})", record.GetString("Share"), folder, record.GetString("Mechanism"));
}

class CreatedShareImpl : public CreatedShare {
public:
    explicit CreatedShareImpl(Setup setup)
        : m_record(std::move(setup.record)), m_guest(setup.guest), m_unc(m_record->GetString("Share")), m_folder(m_record->GetString("Folder")) {}
    ~CreatedShareImpl() override { CleanShare(*m_record); }

    const std::string& GetUNC() const override { return m_unc; }
    const std::string& GetFolder() const override { return m_folder; }

    void Put(const std::string& file) override {
        const std::string target = ZRSTD::JoinPath(m_folder, std::filesystem::path(file).filename().string());
        ZRSTD::CopyPath(file, target);
        GiveToGuest(target, m_guest);
    }

private:
    ZRPAR::ParamsPtr m_record;
    uid_t m_guest;
    std::string m_unc, m_folder;
};

}  // namespace

std::string ShareRecordPath() { return ZRSTD::JoinPath(ZRSTD::GetRunDir(), "zrbackup-share.dat"); }

CreatedSharePtr SetupShare(const std::string& settingsStoragePath, bool readOnly) {
    ZRDBG::Measure measure(kTrace, "ZRBKP_FFS::SetupShare");
    Setup setup;
    setup.readOnly = readOnly;
    int state = kDecide;
    while (state != kFinished) {
        switch (state) {
            case kDecide: state = SetupShare_Unknown(settingsStoragePath, setup); break;
            case kRemote: state = SetupShare_Remote(setup); break;
            default:
                SetupShareI(setup);
                state = kFinished;
        }
    }
    if (!setup.record->Has("Share")) return nullptr;
    return std::make_shared<CreatedShareImpl>(std::move(setup));
}

CreatedSharePtr ShareWithHost(const std::string& dbHost, bool readOnly) {
    Setup setup;
    setup.readOnly = readOnly;
    setup.record->Replace("DbHostName", dbHost);
    SetupShareI(setup);
    return std::make_shared<CreatedShareImpl>(std::move(setup));
}

void CleanShare(ZRPAR::Params& record) noexcept {
    ZRDBG::Measure measure(kTrace, "ZRBKP_FFS::CleanShare");
    const std::string share = record.GetString("Share", "");
    if (share.empty()) {
        ZRSTD::Trace(1, kTrace, "CleanShare: szwShare is empty");
        return;
    }
    ZRSTD::Trace(4, kTrace, "szwShare={}", share);
    const SambaSetup samba{record.GetString("SambaConfig", ""), record.GetString("SambaInclude", "")};
    const std::string mechanism = record.GetString("Mechanism", "");
    bool undone = true;
    if (mechanism == kInclude) {
        // The include holds the share and the guest change: empty, both go.
        undone &= Undo("CleanShare (include)", [&] {
            ZRSTD::WriteFileAtomically(samba.include, std::string(), 0644);
            record.Replace("EnabledGuest", false);
        });
        undone &= Undo("CleanShare (reload)", [&] { ReloadSmbd(samba); });
    } else if (mechanism == kUserShare) {
        undone &= Undo("CleanShare (user share)", [&] {
            if (UserShareExists(samba, kShareName)) DeleteUserShare(samba, kShareName);
        });
    }
    const std::string folder = record.GetString("Folder", "");
    if (!folder.empty()) undone &= Undo("CleanShare (folder)", [&] { ZRSTD::DeletePath(folder); });
    // Kept when something could not be undone: the next run tries again.
    if (undone) Undo("CleanShare (record)", [] { ZRSTD::DeletePath(ShareRecordPath()); });
}

void CleanLeftoverShare() noexcept {
    try {
        if (!ZRSTD::IfExists(ShareRecordPath())) return;
        auto record = ZRPAR::DeserializeFromFile(ShareRecordPath());
        ZRSTD::Trace(1, kTrace, "A share left by an earlier run is removed: {}", record->GetString("Share", ""));
        CleanShare(*record);
    } catch (...) {
        ZRERR::SayCurrentFailure(1, kTrace, "CleanLeftoverShare");
    }
}

}  // namespace ZRBKP_FFS

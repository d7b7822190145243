#include "share/share.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/messages.h"
#include "database/db_host.h"
#include "fs/tree_copy.h"
#include "par/serialize.h"
#include "prss/storage.h"
#include "share/samba.h"
#include "std/ascii.h"
#include "std/fs_identity.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRBK {
namespace {

constexpr const char* kTrace = "ZRBKP_FFS";
enum State : int { kFinished = -1, kDecide = 0, kRemote = 1, kLocal = 2 };
constexpr const char* kUserShare = "usershare";  // left by an earlier version
constexpr const char* kInclude = "include";
// Windows 10 1709, Windows Server 2019 and later refuse guest logons by default.
constexpr unsigned kFirstBuildWithoutGuests = 16299;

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
        ZRSTD::SayCurrentFailure(1, kTrace, what);
        return false;
    }
}

struct Setup {
    ZRPAR::ParamsPtr record = ZRPAR::Params::Create();
    uid_t guest = 0;  // the account smbd gives a guest; the share's files belong to it
    bool readOnly = false;
    std::string dbHost;
    ZRBK::SqlServerHost server;
    // Decided before anything is written:
    std::vector<std::string> addresses;  // the hosts that may reach the share
    ShareUsers users;                    // whom it admits
};

bool IsAddress(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The account of a computer in its domain: its NetBIOS name with "$".
std::string ComputerAccount(const std::string& domain, const std::string& host) {
    return domain + "\\" + ZRSTD::AsciiUpper(host.substr(0, host.find('.'))).substr(0, 15) + "$";
}

// DOMAIN\name, of characters that mean nothing else to smbd.
void CheckAccount(const std::string& account) {
    const size_t slash = account.find('\\');
    auto plain = [](const std::string& text, const char* more) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
            return std::isalnum(c) || std::strchr(more, c) != nullptr;
        });
    };
    if (slash == std::string::npos || !plain(account.substr(0, slash), "._-") || !plain(account.substr(slash + 1), "._ $-"))
        ZRSTD::ThrowGeneral("The account the temporary share would admit is no account of a domain written as "
                            "DOMAIN\\name: '" + account + "'. Correct the server flag ZRBACKUP_ShareAccount.");
}

// Whom the share admits and from where, decided before anything is
// written: a refusal leaves nothing behind.
void DecideAccess(const SambaSetup& samba, Setup& setup) {
    if (samba.include.empty())
        ZRSTD::ThrowGeneral("A user share of smbd cannot be limited to the database servers' addresses, and this "
                            "program does not open one to every host: give smbd a private include (a file its "
                            "configuration includes, named by the server flag ZRBACKUP_SambaInclude).");
    // The database server, and the replicas or partner that take over
    // from it: an availability group's listener is not the address the
    // primary's computer connects from.
    setup.addresses = AddressesOf(setup.dbHost);
    std::vector<std::string> others;
    for (const auto& server : setup.server.servers) {
        const std::string host = ZRBK::HostOfServerName(server);
        if (host.empty() || std::find(others.begin(), others.end(), host) != others.end()) continue;
        others.push_back(host);
        try {
            for (const auto& address : AddressesOf(host))
                if (std::find(setup.addresses.begin(), setup.addresses.end(), address) == setup.addresses.end())
                    setup.addresses.push_back(address);
        } catch (const ZRSTD::Error& err) {
            ZRSTD::SayFailure2(1, err, kTrace, "DecideAccess");
        }
    }
    if (ZRSTD::AsciiLower(SambaParameter(samba, "security")) == "ads") {
        // A member of the domain: the share admits the SQL Server service's
        // own account, which signs its session as Windows requires.
        std::string flag = ZRPRSS::LoadServerFlagText("ZRBACKUP_ShareAccount", "");
        std::vector<std::string>& accounts = setup.users.accounts;
        for (size_t start = 0; start < flag.size();) {
            size_t end = flag.find(',', start);
            if (end == std::string::npos) end = flag.size();
            std::string account = flag.substr(start, end - start);
            account.erase(0, account.find_first_not_of(' '));
            account.erase(account.find_last_not_of(' ') + 1);
            if (!account.empty()) accounts.push_back(account);
            start = end + 1;
        }
        if (accounts.empty()) {
            // A virtual or built-in service account logs on as its computer.
            if (setup.server.computerName.empty())
                ZRSTD::ThrowGeneral("The SQL Server '" + setup.dbHost + "' does not name the computer its service runs "
                                    "on: set the server flag ZRBACKUP_ShareAccount to the account of the SQL Server "
                                    "service (DOMAIN\\account).");
            const std::string domain = SambaParameter(samba, "workgroup");
            accounts.push_back(ComputerAccount(domain, setup.server.computerName));
            for (const auto& host : others) {
                const std::string account = ComputerAccount(domain, host);
                if (!IsAddress(host) && std::find(accounts.begin(), accounts.end(), account) == accounts.end())
                    accounts.push_back(account);
            }
        }
        for (const auto& account : accounts) CheckAccount(account);
        return;
    }
    if (ZRPRSS::LoadServerFlag("ZRBACKUP_ShareGuestAllowed", false)) return;
    const unsigned build = setup.server.windowsBuild;
    if (build != 0 && build < kFirstBuildWithoutGuests) return;
    const std::string why = build == 0 ? "its version names no Windows build, so it may refuse guest logons"
                                       : "it runs on Windows build " + std::to_string(build) +
                                             ", which refuses guest logons unless told otherwise";
    ThrowLocalizedError(ZRBK::kTextShareUnusable, setup.dbHost,
                        why + ", and this computer's Samba server is no member of its domain");
}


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
    auto settings = storage->Read(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "87");
    ZRPAR::ParamsPtr connection = ZRPAR::Params::Create();
    if (const ZRPAR::Value* data = settings->Find("ZRSRV_CONNECTION_DATA"); data && data->GetKind() == ZRPAR::Kind::Params)
        connection = data->AsParams();
    const ZRPAR::Value* type = connection->Find("ZRDBCON_DBTYPE");
    const std::string dbType = type && type->GetKind() == ZRPAR::Kind::String ? type->AsString() : "MSSQLSRV";
    if (dbType != "MSSQLSRV") return kFinished;
    const std::string host = ZRBK::DbHostName(*settings);
    ZRSTD::Trace(4, kTrace, "SetupShare_Unknown: database server '{}'", host);
    if (ZRBK::IsThisComputer(host)) return kFinished;
    if (ZRPRSS::LoadServerFlag("ZRBACKUP_DisableAI", true)) ThrowLocalizedError(ZRBK::kTextUncPathNeeded);
    try {
        setup.server = ZRBK::AskSqlServerHost(*settings);
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(1, err, kTrace, "SetupShare_Unknown");
        ZRSTD::ThrowGeneral("The database server '" + host + "' could not be asked where it runs, which decides "
                            "whether and how a temporary share is made for it: " + err.what());
    }
    if (setup.server.onLinux) {
        ZRSTD::Trace(4, kTrace, "SetupShare_Unknown: the server runs on Linux and is given the folder's own path");
        return kFinished;
    }
    setup.dbHost = host;
    setup.record->Replace("DbHostName", host);
    return kRemote;
}

// State 1: a share on the database server's computer. This program moves
// the database file only through a folder of this computer, which a share
// over there would be only once mounted here: the share is made on this
// computer instead.
int SetupShare_Remote(Setup& setup) {
    const std::string host = setup.dbHost;
    if (host.empty()) ZRSTD::ThrowGeneral("Assertion failed: szwDbHostName[0]");
    ZRSTD::Trace(1, kTrace, "ZRBK::SetupShare_RemoteAccess: no share on '{}'; the folder is shared from this computer",
                 host);
    return kLocal;
}

void MakeShareFolder(const std::string& folder) {
    try {
        ZRSTD::DeletePath(folder);
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(5, err, kTrace, "SetupShareI");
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
    if (setup.users.accounts.empty() && SambaParameter(samba, "map to guest") == "Never") {
        setup.record->Replace("EnabledGuest", true);
        KeepRecord(*setup.record);
        text = "[global]\n   map to guest = Bad User\n";
    }
    text += IncludeShareSection(kShareName, folder, kShareRemark, setup.addresses, setup.users, setup.readOnly);
    ZRSTD::WriteFileAtomically(samba.include, text, 0644);
    ReloadSmbd(samba);
}

// The share on this computer.
void SetupShareI(Setup& setup) {
    const SambaSetup samba = CurrentSambaSetup();
    if (!SmbdRuns(samba))
        ZRSTD::ThrowGeneral("No Samba server (smbd, " + samba.config + ") runs on this computer to share the backup "
                            "folder with the database server '" + setup.dbHost + "'.");
    DecideAccess(samba, setup);
    const std::string folder = (std::filesystem::temp_directory_path() / kShareName).string();
    ZRPAR::Params& record = *setup.record;
    record.Replace("Folder", folder);
    record.Replace("Mechanism", std::string(kInclude));
    record.Replace("SambaConfig", samba.config);
    record.Replace("SambaInclude", samba.include);
    record.Replace("Share", "\\\\" + ThisHostName() + "\\" + kShareName);
    KeepRecord(record);
    try {
        MakeShareFolder(folder);
        setup.users.fileOwner = SambaParameter(samba, "guest account");
        setup.guest = ZRSTD::LookupFsIdentity(setup.users.fileOwner).uid;
        GiveToGuest(folder, setup.guest);
        ShareThroughInclude(samba, setup, folder);
    } catch (...) {
        CleanShare(record);
        throw;
    }
    ZRSTD::Trace(4, kTrace, "Share {} of '{}' made for {} hosts, {}", record.GetString("Share"), folder,
                 setup.addresses.size(), setup.users.accounts.empty() ? "guests" : "accounts of the domain");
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
    ZRSTD::Measure measure(kTrace, "ZRBK::SetupShare");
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

CreatedSharePtr ShareForServer(const std::string& dbHost, const ZRBK::SqlServerHost& server, bool readOnly) {
    if (server.onLinux) return nullptr;
    Setup setup;
    setup.readOnly = readOnly;
    setup.dbHost = dbHost;
    setup.server = server;
    setup.record->Replace("DbHostName", dbHost);
    SetupShareI(setup);
    return std::make_shared<CreatedShareImpl>(std::move(setup));
}

void CleanShare(ZRPAR::Params& record) noexcept {
    ZRSTD::Measure measure(kTrace, "ZRBK::CleanShare");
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
        ZRSTD::SayCurrentFailure(1, kTrace, "CleanLeftoverShare");
    }
}

}  // namespace ZRBK

#include "common/module.h"
#include "folders/snapshot_copy.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>

#include "common/result_code.h"
#include "std/fs_identity.h"
#include "pwd/local_protection.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// The phase of the snapshot creation.

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

SnapshotUser GetSnapshotUser() {
    SnapshotUser user;
    user.login = Environment("ZRSRV_TP_BACKUP_SNAPSHOT_LOGIN");
    ZRSTD::Trace(4, kModule, "Found backup user login: '{}'", user.login);
    const std::string hex = Environment("ZRSRV_TP_BACKUP_SNAPSHOT_PASS");
    if (hex.empty()) return user;
    ZRCMPWD::Bytes sealed;
    if (!ZRCMPWD::Unhex(hex, sealed))
        ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg, {"ZRSRV_TP_BACKUP_SNAPSHOT_PASS is no hexadecimal text"});
    std::string plain;
    ZRCMPWD::UnprotectPassword(sealed, plain);
    user.password.assign(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    return user;
}

void CheckOneVolume(const CopiedPaths& folders) {
    std::vector<std::string> paths;
    for (const auto& folder : folders)
        if (ZRSTD::IfExists(folder.wstrSource)) paths.push_back(folder.wstrSource);
    ResultCodeScope phase(kResultFolders);
    ZRBACKUP::IsOneDrive(paths);
}

namespace {

std::vector<std::string> Sources(const CopiedPaths& folders) {
    std::vector<std::string> sources;
    for (const auto& folder : folders) sources.push_back(folder.wstrSource);
    return sources;
}

}  // namespace

void CheckSnapshotPossible(const CopiedPaths& folders, const SnapshotUser& user) {
    ResultCodeScope phase(kResultSnapshot);
    ZRBACKUP::CheckVolumeSnapshot(folders.at(0).wstrSource, Sources(folders), user.login);
}

void RemoveStaleSnapshots(const CopiedPaths& folders) noexcept {
    if (!folders.empty()) ZRBACKUP::RemoveStaleSnapshots(folders.front().wstrSource);
}

ZRBACKUP::VolumeSnapshotPtr CreateSnapshot(const CopiedPaths& folders, const SnapshotUser& user) {
    return ZRBACKUP::CreateVolumeSnapshotAsUser(folders.at(0).wstrSource, Sources(folders), user.login, user.password);
}

SnapshotJob::SnapshotJob(const CopiedPaths& folders, SnapshotUser user)
    : m_context{nullptr, folders, std::move(user), {}}, m_worker([this] { CreateSnapshotWork(m_context); }) {}

SnapshotJob::~SnapshotJob() {
    if (m_worker.joinable()) m_worker.join();
}

void SnapshotJob::CreateSnapshotWork(Context& context) noexcept {
    try {
        context.snapshot.reset();
        context.snapshot = CreateSnapshot(context.folders, context.user);
    } catch (...) {
        ZRERR::Error err = ZRERR::ConvertCurrentException();
        ZRERR::SayFailure2(5, err, kModule, "CreateSnapshot");
        ZRERR::SayFailure2(4, err, kModule, "CreateSnapshot");
        context.errorText = ZRERR::LocFormatErrorString(err);
        context.snapshot.reset();
        ZRBK_SetResultCode(kResultSnapshot);
    }
    // The password is needed no longer.
    context.user.password.Wipe();
}

ZRBACKUP::VolumeSnapshotPtr SnapshotJob::Wait() {
    if (m_worker.joinable()) m_worker.join();
    if (!m_context.snapshot) ZRSTD::ThrowGeneral(m_context.errorText);
    return m_context.snapshot;
}

std::unique_ptr<SnapshotJob> ProcessCreateSnapshot(const CopiedPaths& folders, SnapshotUser user) {
    return std::make_unique<SnapshotJob>(folders, std::move(user));
}

void CopyFromSnapshot(const CopiedPaths& folders, bool bRestore, ZRBACKUP::VolumeSnapshot& snapshot) {
    {
        std::optional<ZRSTD::ScopedFsIdentity> as;
        if (auto token = snapshot.AccessToken()) as.emplace(*token);
        CopyFolders(folders, bRestore, &snapshot);
    }
    snapshot.Delete();
}

std::string MapIntoSnapshot(const std::string& source, const ZRBACKUP::VolumeSnapshot& snapshot) {
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(source, ec).string();
    if (ec) ZRSTD::ThrowSystemError(ec.value(), source);
    const std::string& origin = snapshot.Origin();
    if (origin == "/") return ZRSTD::JoinPath(snapshot.DevicePath(), real);
    if (real != origin && !real.starts_with(origin + "/")) {
        ZRERR::ThrowError("ZRSTD", ZRSTD::kErrorInvalidArg,
                          {"'" + source + "' is not on the volume of the snapshot of '" + origin + "'"});
    }
    return ZRSTD::JoinPath(snapshot.DevicePath(), real.substr(origin.size()));
}

}  // namespace ZRBK

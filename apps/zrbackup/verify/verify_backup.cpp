#include "verify/verify_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "database/db_info.h"
#include "database/process_sql.h"
#include "folders/folders.h"
#include "fs/tree_walk.h"
#include "db/dump_check.h"
#include "record/flow_data.h"
#include "manifest/manifest.h"
#include "par/serialize.h"
#include "secrets/secret_tables.h"
#include "secrets/secrets.h"
#include "settings/srv_info.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRBK {
namespace {

std::string TextOf(const ZRERR::Error& err) {
    return ZRERR::IsErrorLocalized(err) ? ZRERR::LocFormatErrorString(err) : err.what();
}

bool IsWrongPassword(const ZRERR::Error& err) {
    return err.Loc() && err.Loc()->module == ZRBCKP::kModule && err.Loc()->code == 1;
}

// The part of a backup a path belongs to, as the report names it.
std::string PartOf(const std::string& path) {
    const std::string top = path.substr(0, path.find('/'));
    if (top == kSrvInfoFile || top == kCertInfoFile || top == kDbBackupFile) return top;
    if (top.starts_with("prts-")) return "task storage '" + top + "'";
    if (top == path && path.find('.') != std::string::npos) return "file '" + top + "'";
    return "data folder '" + top + "'";
}

// The problems of the manifest check, one part each, in the order found.
void AddFileProblems(const std::vector<std::string>& problems, std::vector<PartCheck>& parts) {
    std::vector<std::string> order;
    std::map<std::string, std::string> details;
    for (const std::string& problem : problems) {
        const std::string part = problem.starts_with("and ") ? std::string("more") : PartOf(problem.substr(0, problem.find(": ")));
        if (!details.count(part)) order.push_back(part);
        std::string& detail = details[part];
        detail += (detail.empty() ? "" : "; ") + problem;
    }
    for (const std::string& part : order) parts.push_back({part, false, details[part]});
}

// The database file of a backup: a MariaDB dump must be complete; any
// other kind must at least be a regular, non-empty file.
PartCheck CheckDatabaseFile(const std::string& folder, const ZRPAR::Params& info) {
    const std::string path = ZRSTD::JoinPath(folder, kDbBackupFile);
    try {
        if (ConvertDbType(info) == kDbMySql) {
            ZRDB::CheckDumpComplete(path);
        } else {
            ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
            struct stat st {};
            if (!fd || ::fstat(fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
            if (!S_ISREG(st.st_mode) || st.st_size == 0) ZRSTD::ThrowGeneral("'" + path + "' is empty or not a file.");
        }
        return {kDbBackupFile, true, {}};
    } catch (...) {
        return {kDbBackupFile, false, TextOf(ZRERR::ConvertCurrentException())};
    }
}

// What a restore reads must be what it seems: the data folders real
// folders, the files regular files, and no pipe, socket or device anywhere
// (a restore runs as root on a folder others may have written).
PartCheck CheckStructure(const std::string& folder) {
    std::vector<std::string> problems;
    std::vector<std::string> folders = BackupFolderNames();
    folders.insert(folders.end(), {"prts-1093", "prts-1103"});
    const char* files[] = {kSrvInfoFile, kCertInfoFile, kDbBackupFile, kManifestFile};
    try {
        ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
            const mode_t type = e.st.st_mode & S_IFMT;
            if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK) {
                problems.push_back(e.path + ": it is a pipe, socket or device");
            } else if (e.path.find('/') == std::string::npos) {
                const bool isFolder = std::find(folders.begin(), folders.end(), e.path) != folders.end();
                const bool isFile = std::find(std::begin(files), std::end(files), e.path) != std::end(files);
                if (isFolder && type != S_IFDIR) problems.push_back(e.path + ": it is not a folder");
                if (isFile && type != S_IFREG) problems.push_back(e.path + ": it is not a regular file");
            }
        });
    } catch (...) {
        problems.push_back(TextOf(ZRERR::ConvertCurrentException()));
    }
    std::string detail;
    for (const auto& p : problems) detail += (detail.empty() ? "" : "; ") + p;
    return {"structure", problems.empty(), detail};
}

}  // namespace

bool VerifyResult::Sound() const {
    return !wrongPassword && std::all_of(parts.begin(), parts.end(), [](const PartCheck& p) { return p.ok; });
}

std::string VerifyResult::FirstProblem() const {
    for (const auto& p : parts) {
        if (!p.ok) return p.part + ": " + p.detail;
    }
    return {};
}

VerifyResult VerifyBackup(const RunRequest& request) {
    ZRDBG::Measure measure("ZRBACKUP", "VerifyBackup");
    const std::string& folder = request.wstrBackupPath;
    VerifyResult result;
    std::vector<PartCheck> fileParts;

    ManifestRead manifest;
    std::optional<PartCheck> manifestPart;
    try {
        manifest = ReadManifest(folder, request.wstrSaveCertPswd, *request.pRunKeys);
        result.hasManifest = manifest.present && manifest.signatureValid;
        if (result.hasManifest)
            AddFileProblems(CheckAgainstManifest(folder, manifest.manifest), fileParts);
    } catch (...) {
        manifestPart = PartCheck{kManifestFile, false, TextOf(ZRERR::ConvertCurrentException())};
    }
    auto listed = [&](const char* name) {
        return std::any_of(manifest.manifest.entries.begin(), manifest.manifest.entries.end(),
                           [&](const ManifestEntry& e) { return e.path == name; });
    };
    // A signed manifest says what kind of backup this is; without one the
    // request does.
    const bool certOnly = request.bCertOnly || (result.hasManifest && !listed(kSrvInfoFile));

    ZRPAR::ParamsPtr info;
    std::optional<PartCheck> infoPart;
    if (!certOnly) {
        try {
            info = ZRPAR::DeserializeFromFile(ZRSTD::JoinPath(folder, kSrvInfoFile));
            infoPart = PartCheck{kSrvInfoFile, true, {}};
        } catch (...) {
            infoPart = PartCheck{kSrvInfoFile, false, TextOf(ZRERR::ConvertCurrentException())};
        }
    }

    PartCheck secretsPart{kCertInfoFile, true, {}};
    bool passwordRejected = false;
    try {
        // The secrets are read as a restore reads them, and only checked.
        RunRequest reading = request;
        reading.bRestore = true;
        ProcessSecrets(reading, kSecretsCheckOnly);
    } catch (...) {
        ZRERR::Error err = ZRERR::ConvertCurrentException();
        passwordRejected = IsWrongPassword(err);
        secretsPart = {kCertInfoFile, false, TextOf(err)};
    }

    if (!manifestPart) {
        if (!manifest.present) {
            const bool expected = info && info->Find(kManifestMarker);
            manifestPart = expected ? PartCheck{kManifestFile, false, "it is missing: the backup did not finish"}
                                    : PartCheck{kManifestFile, true, "none (made by an older version)"};
        } else if (!manifest.signatureValid) {
            // Neither the manifest nor the secrets open with this password:
            // it is the wrong one. The secrets open but the manifest does
            // not: the manifest was altered or belongs to another backup.
            result.wrongPassword = passwordRejected;
            manifestPart = PartCheck{kManifestFile, false,
                                     passwordRejected ? std::string("its signature does not match the password")
                                                      : std::string("its signature does not match: it was altered")};
        } else {
            manifestPart = PartCheck{kManifestFile, true,
                                     std::to_string(manifest.manifest.entries.size()) + " entries, signed"};
        }
    }
    result.parts.push_back(*manifestPart);
    result.parts.push_back(CheckStructure(folder));
    for (auto& p : fileParts) result.parts.push_back(std::move(p));
    if (infoPart) result.parts.push_back(*infoPart);
    result.parts.push_back(secretsPart);
    if (info) result.parts.push_back(CheckDatabaseFile(folder, *info));
    // Only a password that opens nothing counts as wrong; the manifest
    // then cannot tell whether the files changed.
    if (!manifest.present && passwordRejected) result.wrongPassword = true;
    return result;
}

void CheckBackupBeforeRestore(const RunRequest& request) {
    ReportMessage(TimeStampPrefix() + ZRBCKP::Text(ZRBCKP::kTextVerifying));
    const VerifyResult result = VerifyBackup(request);
    for (const auto& p : result.parts) {
        ZRSTD::Trace(1, "ZRBACKUP", "Verify {}: {} {}", p.part, p.ok ? "OK" : "FAILED", p.detail);
    }
    if (result.wrongPassword) ThrowLocalizedError(1);
    if (!result.Sound()) ThrowLocalizedError(ZRBCKP::kTextDamaged, request.wstrBackupPath, result.FirstProblem());
    ReportMessage("OK " + ElapsedText() + "\n");
    if (!result.hasManifest) ReportMessage(ZRBCKP::Text(ZRBCKP::kTextNoManifest, {request.wstrBackupPath}) + "\n");
}

void RunVerify(const RunRequest& request) {
    ZRDBG::Measure measure("ZRBACKUP", "RunVerify", 1);
    ResultCodeScope phase(kResultPaths);
    if (!ZRSTD::IsDirectory(request.wstrBackupPath)) ThrowLocalizedError(4, request.wstrBackupPath);
    ReportMessage(TimeStampPrefix() + ZRBCKP::Text(ZRBCKP::kTextVerifying) + "\n");
    const VerifyResult result = VerifyBackup(request);
    for (const auto& p : result.parts) {
        std::string line;
        if (!p.ok) line = ZRBCKP::Text(ZRBCKP::kTextPartFailed, {p.part, p.detail});
        else if (!p.detail.empty()) line = ZRBCKP::Text(ZRBCKP::kTextPartWarning, {p.part, "OK (" + p.detail + ")"});
        else line = ZRBCKP::Text(ZRBCKP::kTextPartOk, {p.part});
        ReportMessage("  " + line + "\n", !p.ok);
    }
    if (result.wrongPassword) ThrowLocalizedError(1);
    if (!result.Sound()) ThrowLocalizedError(ZRBCKP::kTextDamaged, request.wstrBackupPath, result.FirstProblem());
    if (!result.hasManifest) ReportMessage(ZRBCKP::Text(ZRBCKP::kTextNoManifest, {request.wstrBackupPath}) + "\n");
    ReportMessage(ZRBCKP::Text(ZRBCKP::kTextVerdictSound, {request.wstrBackupPath}) + "\n");
}

}  // namespace ZRBK

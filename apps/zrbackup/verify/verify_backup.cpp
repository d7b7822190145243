#include "verify/verify_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>

#include "catalog/backup_list.h"

#include "common/messages.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "database/db_info.h"
#include "database/process_sql.h"
#include "folders/folder_list.h"
#include "fs/tree_walk.h"
#include "dump/dump_check.h"
#include "record/flow_data.h"
#include "manifest/manifest.h"
#include "manifest/sealed_backup.h"
#include "par/serialize.h"
#include "request/default_password.h"
#include "secrets/secret_tables.h"
#include "secrets/secrets.h"
#include "settings/srv_info.h"
#include "std/error.h"
#include "std/events.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"
#include "std/unique_fd.h"
#include "std/work_pool.h"

namespace ZRBK {
namespace {

std::string TextOf(const ZRSTD::Error& err) {
    return ZRSTD::IsErrorLocalized(err) ? ZRSTD::LocFormatErrorString(err) : err.what();
}

bool IsWrongPassword(const ZRSTD::Error& err) {
    return err.Loc() && err.Loc()->module == ZRBK::messages::kModule && err.Loc()->code == ZRBK::kTextInvalidPassword;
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
        return {kDbBackupFile, false, TextOf(ZRSTD::ConvertCurrentException())};
    }
}

// The server-info file (none for a certificate-only backup) and, when it
// opens, the database file of the kind it names, read from `from`.
struct SettingsCheck {
    std::optional<PartCheck> serverInfo;
    std::optional<PartCheck> database;
};
SettingsCheck CheckSettingsAndDatabase(const std::string& from, bool certOnly) {
    SettingsCheck check;
    if (certOnly) return check;
    ZRPAR::ParamsPtr info;
    try {
        info = ZRPAR::DeserializeFromFile(ZRSTD::JoinPath(from, kSrvInfoFile));
        check.serverInfo = PartCheck{kSrvInfoFile, true, {}};
    } catch (...) {
        check.serverInfo = PartCheck{kSrvInfoFile, false, TextOf(ZRSTD::ConvertCurrentException())};
        return check;
    }
    check.database = CheckDatabaseFile(from, *info);
    return check;
}

// What a restore reads must be what it seems: the data folders real
// folders, the files regular files, and no pipe, socket or device anywhere
// (a restore runs as root on a folder others may have written).
PartCheck CheckStructure(const std::string& folder) {
    std::vector<std::string> problems;
    const std::vector<std::string> folders = RestoredFolderNames();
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
        problems.push_back(TextOf(ZRSTD::ConvertCurrentException()));
    }
    std::string detail;
    for (const auto& p : problems) detail += (detail.empty() ? "" : "; ") + p;
    return {"structure", problems.empty(), detail};
}

// A plain backup's restore checks it as it copies it whole into its checked
// copy, which the restore then reads: nothing is read from the backup after
// its check. The copy begins once a walk that reads no file's content has
// found every entry where the manifest puts it with its type and size, so
// nothing the manifest does not list is copied. The files at the
// backup's top are copied beside its folders; once they are in the copy
// and match the manifest, a thread of their own reads the server-info file
// and the database file there while the folders' copy goes on; that result
// is reported in its place later, and its failure stops the copy.
struct PlainChecks {
    std::vector<std::string> inPlace;  // the listing's problems, found in the backup
    std::optional<SettingsCheck> settings;
    std::shared_ptr<CheckedCopy> copy;
    std::exception_ptr copyFailure;
    bool SettingsFailed() const {
        return settings && ((settings->serverInfo && !settings->serverInfo->ok) ||
                            (settings->database && !settings->database->ok));
    }
};
PlainChecks CheckWhileCopying(const VerifyRun& run, const Manifest& manifest, const RunSecret& secret,
                              bool certOnly) {
    PlainChecks checks;
    ManifestCheckScope listing;
    listing.hashedElsewhere = [](const std::string&) { return true; };
    if (!CheckAgainstManifest(run.folder, manifest, listing).empty()) {
        // Told as a check in place tells it, hashes included.
        checks.inPlace = CheckAgainstManifest(run.folder, manifest);
        if (!checks.inPlace.empty()) return checks;
    }
    std::atomic<bool> stop{false};
    ZRSTD::WorkPool beside(1, 1);
    auto filesChecked = [&](const std::string& copy) {
        beside.Submit([&, copy] {
            checks.settings = CheckSettingsAndDatabase(copy, certOnly);
            if (checks.SettingsFailed()) stop = true;
        });
    };
    try {
        checks.copy = std::make_shared<CheckedCopy>(run.folder, manifest, secret.password, *secret.keys, filesChecked,
                                                    &stop);
    } catch (...) {
        checks.copyFailure = std::current_exception();
    }
    beside.Finish();
    if (checks.SettingsFailed()) checks.copy.reset();
    return checks;
}

// A sealed backup without its password: every file but the manifest and
// the secrets a whole sealed file.
PartCheck CheckSealedLayout(const std::string& folder) {
    std::vector<std::string> problems;
    try {
        ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
            if (!S_ISREG(e.st.st_mode) || e.path == kManifestFile || e.path == kCertInfoFile) return;
            if (!IsWholeSealedFile(e.dirFd, e.name, e.path)) problems.push_back(e.path + ": it is not a whole sealed file");
        });
    } catch (...) {
        problems.push_back(TextOf(ZRSTD::ConvertCurrentException()));
    }
    std::string detail;
    for (const auto& p : problems) detail += (detail.empty() ? "" : "; ") + p;
    return {"sealed files", problems.empty(), problems.empty() ? std::string("layout only") : detail};
}

// The secrets as a restore reads them, only checked. A password that opens
// nothing is told apart from a damaged file.
struct SecretsCheck : PartCheck {
    bool passwordRejected = false;
};
SecretsCheck CheckSecrets(Reporter& reporter, const VerifyRun& run, const RunSecret& secret) {
    SecretsCheck check;
    check.part = kCertInfoFile;
    try {
        BackupPlace place;
        place.folder = run.folder;
        place.restore = true;
        SecretsOptions options;
        options.certOnly = run.certOnly;
        ProcessSecrets(reporter, place, secret, options, kSecretsCheckOnly);
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        check.passwordRejected = IsWrongPassword(err);
        check.ok = false;
        check.detail = TextOf(err);
    }
    return check;
}

// Whether the folder's server-info file carries the marker of a backup
// made with a manifest. One that cannot be read promises nothing.
bool ServerInfoPromisesManifest(const std::string& folder) {
    if (LooksSealedFile(ZRSTD::JoinPath(folder, kSrvInfoFile))) return true;
    try {
        return ZRPAR::DeserializeFromFile(ZRSTD::JoinPath(folder, kSrvInfoFile))->Find(kManifestMarker) != nullptr;
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, "ZRBACKUP", "ServerInfoPromisesManifest");
        return false;
    }
}

// A folder that holds no backup is said to be one, with the backups it
// holds when it is their parent.
void RefuseUnlessBackup(const std::string& folder) {
    if (LooksLikeBackup(folder)) return;
    std::string inside;
    for (const auto& name : BackupNamesIn(folder)) inside += (inside.empty() ? "" : ", ") + name;
    if (inside.empty()) ThrowLocalizedError(ZRBK::kTextNotABackup, folder);
    ThrowLocalizedError(ZRBK::kTextNotABackupButHolds, folder, inside);
}

void ThrowUnlessSound(const VerifyRun& run, const VerifyResult& result) {
    if (result.wrongPassword) ThrowLocalizedError(ZRBK::kTextInvalidPassword);
    if (result.isUnsigned && !run.allowUnsigned)
        throw LocalizedError(ZRBK::kTextUnsigned, run.folder).WithResultCode(kResultUnsigned);
    if (!result.Sound()) ThrowLocalizedError(ZRBK::kTextDamaged, run.folder, result.FirstProblem());
}

// What the administrator let through is said where it will be seen: on the
// console and in the event log.
void WarnOfUnsignedBackup(Reporter& reporter, const VerifyRun& run) {
    const std::string text = ZRBK::Text(ZRBK::kTextUnsignedRestored, {run.folder});
    reporter.ReportMessage(TimeStampPrefix() + text + "\n");
    ZRSTD::Report(text, "ZRBACKUP", ZRSTD::kEventComponent);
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

VerifyResult VerifyBackup(Reporter& reporter, const VerifyRun& run, const RunSecret& secret) {
    ZRSTD::Measure measure("ZRBACKUP", "VerifyBackup");
    const std::string& folder = run.folder;
    VerifyResult result;
    auto failed = [&] { return result.wrongPassword || !result.parts.back().ok; };

    ManifestRead manifest;
    try {
        manifest = ReadManifest(folder, secret.password, *secret.keys);
    } catch (...) {
        result.parts.push_back({kManifestFile, false, TextOf(ZRSTD::ConvertCurrentException())});
        return result;
    }
    if (manifest.present && !manifest.signatureValid && ManifestNamesSealedForm(folder) &&
        secret.password == DefaultPassword()) {
        // A sealed backup always has a password of its own: without it,
        // what needs no key is checked, and said to be all.
        result.structureOnly = true;
        result.parts.push_back({kManifestFile, true, "present; its signature needs the password"});
        result.parts.push_back(CheckStructure(folder));
        if (!failed()) result.parts.push_back(CheckSealedLayout(folder));
        return result;
    }
    if (manifest.present && !manifest.signatureValid) {
        // Neither the manifest nor the secrets open with this password: it
        // is the wrong one. The secrets open but the manifest does not: the
        // manifest was altered or belongs to another backup.
        const SecretsCheck secrets = CheckSecrets(reporter, run, secret);
        result.wrongPassword = secrets.passwordRejected;
        result.parts.push_back({kManifestFile, false,
                                secrets.passwordRejected ? std::string("its signature does not match the password")
                                                         : std::string("its signature does not match: it was altered")});
        return result;
    }
    if (manifest.present) {
        result.hasManifest = true;
        result.parts.push_back(
            {kManifestFile, true, std::to_string(manifest.manifest.entries.size()) + " entries, signed"});
    } else {
        // A backup of this version carries the marker in its server-info
        // file from the moment that file is written; without a manifest
        // beside it, the run never finished.
        if (ServerInfoPromisesManifest(folder)) {
            result.parts.push_back({kManifestFile, false, "it is missing: the backup did not finish"});
            return result;
        }
        result.isUnsigned = true;
        result.parts.push_back({kManifestFile, run.allowUnsigned, "none: the backup is unsigned"});
        if (!run.allowUnsigned) return result;
    }

    result.parts.push_back(CheckStructure(folder));
    if (failed()) return result;
    // A restore copies a plain backup into its checked copy and hashes it
    // there: every file is read once, and what was checked is what the
    // restore reads.
    const bool copiesPlain = result.hasManifest && !manifest.manifest.sealed && run.checkedCopy;
    auto listed = [&](const char* name) {
        return std::any_of(manifest.manifest.entries.begin(), manifest.manifest.entries.end(),
                           [&](const ManifestEntry& e) { return e.path == name; });
    };
    // A signed manifest says what kind of backup this is; without one the
    // run does.
    const bool certOnly = run.certOnly || (result.hasManifest && !listed(kSrvInfoFile));
    PlainChecks plain;
    if (copiesPlain) plain = CheckWhileCopying(run, manifest.manifest, secret, certOnly);
    else if (result.hasManifest) plain.inPlace = CheckAgainstManifest(folder, manifest.manifest);
    if (!plain.inPlace.empty()) {
        AddFileProblems(plain.inPlace, result.parts);
        return result;
    }
    // A sealed backup is opened whole, every chunk of every file, into its
    // copy; what follows reads the copy.
    std::string readFrom = folder;
    // A failed check beside the copy stopped it: that check is what is told.
    if (manifest.manifest.sealed || (copiesPlain && !plain.SettingsFailed())) {
        const char* part = manifest.manifest.sealed ? "sealed files" : "checked copy";
        try {
            if (plain.copyFailure) std::rethrow_exception(plain.copyFailure);
            result.checked = copiesPlain ? std::move(plain.copy)
                                         : std::make_shared<CheckedCopy>(folder, manifest.manifest, secret.password,
                                                                         *secret.keys);
        } catch (...) {
            result.parts.push_back({part, false, TextOf(ZRSTD::ConvertCurrentException())});
            return result;
        }
        if (!result.checked->Problems().empty()) {
            AddFileProblems(result.checked->Problems(), result.parts);
            result.checked.reset();
            return result;
        }
        readFrom = result.checked->Path();
        result.parts.push_back({part, true, {}});
    }
    const SettingsCheck settings = plain.settings ? *plain.settings : CheckSettingsAndDatabase(readFrom, certOnly);
    if (settings.serverInfo) {
        result.parts.push_back(*settings.serverInfo);
        if (failed()) return result;
    }
    const SecretsCheck secrets = CheckSecrets(reporter, run, secret);
    result.wrongPassword = secrets.passwordRejected;
    result.parts.push_back(secrets);
    if (failed()) return result;
    if (settings.database) result.parts.push_back(*settings.database);
    return result;
}

std::shared_ptr<CheckedCopy> CheckBackupBeforeRestore(Reporter& reporter, const VerifyRun& run,
                                                      const RunSecret& secret) try {
    reporter.StepStarted(ZRBK::Text(ZRBK::kTextVerifying));
    RefuseUnlessBackup(run.folder);
    const VerifyResult result = VerifyBackup(reporter, run, secret);
    for (const auto& p : result.parts) {
        ZRSTD::Trace(1, "ZRBACKUP", "Verify {}: {} {}", p.part, p.ok ? "OK" : "FAILED", p.detail);
    }
    if (result.structureOnly) ThrowLocalizedError(ZRBK::kTextInvalidPassword);
    ThrowUnlessSound(run, result);
    reporter.StepOk();
    if (result.isUnsigned) WarnOfUnsignedBackup(reporter, run);
    return result.checked;
} catch (...) {
    RethrowInPhase(kResultPaths);
}

void RunVerify(Reporter& reporter, const VerifyRun& run, const RunSecret& secret, VerifyResult* seen) try {
    ZRSTD::Measure measure("ZRBACKUP", "RunVerify", 1);
    if (!ZRSTD::IsDirectory(run.folder))
        ThrowLocalizedError(ZRBK::kTextDirectoryMustExist, run.folder);
    RefuseUnlessBackup(run.folder);
    reporter.ReportMessage(TimeStampPrefix() + ZRBK::Text(ZRBK::kTextVerifying) + "\n");
    const VerifyResult result = VerifyBackup(reporter, run, secret);
    if (seen) *seen = result;
    for (const auto& p : result.parts) {
        std::string line;
        if (!p.ok) line = ZRBK::Text(ZRBK::kTextPartFailed, {p.part, p.detail});
        else if (!p.detail.empty()) line = ZRBK::Text(ZRBK::kTextPartWarning, {p.part, "OK (" + p.detail + ")"});
        else line = ZRBK::Text(ZRBK::kTextPartOk, {p.part});
        reporter.ReportMessage("  " + line + "\n", !p.ok);
    }
    ThrowUnlessSound(run, result);
    if (result.isUnsigned)
        reporter.ReportMessage(ZRBK::Text(ZRBK::kTextUnsignedRestored, {run.folder}) + "\n");
    if (result.structureOnly) {
        reporter.ReportMessage(ZRBK::Text(ZRBK::kTextSealedStructureOnly, {run.folder}) + "\n");
        return;
    }
    reporter.ReportMessage(ZRBK::Text(ZRBK::kTextVerdictSound, {run.folder}) + "\n");
} catch (...) {
    RethrowInPhase(kResultPaths);
}

}  // namespace ZRBK

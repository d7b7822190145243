/*
 * Lists the backups in a local folder or a cloud storage from their manifests, folder listings and
 * file sizes, without checking their contents. ListBackups and BackupNamesIn open the folder as
 * the invoking user and pick candidates through ForEachBackupIn: real subfolders with a backup
 * name, a partial name or backup files. ListBackups turns each candidate into a ListedBackup
 * through Describe, which reads the manifest with ReadFacts and works out the state from which
 * files are present. ListCloudBackups takes complete or partial from the storage's own listing,
 * fills the rest from the manifest alone, and sorts the result by name.
 */
#include "catalog/backup_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>

#include "catalog/partial_backup.h"
#include "cloud/cloud_backups.h"
#include "common/module.h"
#include "fs/tree_walk.h"
#include "manifest/manifest.h"
#include "manifest/sealed_backup.h"
#include "par/serialize.h"
#include "secrets/secret_tables.h"
#include "settings/srv_info.h"
#include "std/error.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/paths.h"
#include "std/time_text.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRBK {
namespace {

// Uses lstat, so a symbolic link by that name counts as present whether or not its target exists.
bool HasEntry(const std::string& folder, const char* name) {
    struct stat st {};
    return ::lstat(ZRSTD::JoinPath(folder, name).c_str(), &st) == 0;
}

// What a manifest says of itself before anything of it is trusted: only
// shown, never acted on.
struct ManifestFacts {
    std::string tool, created;
    std::uint64_t size = 0;
    bool sealed = false;
};
// Scans the manifest line by line without validating it, and ignores unknown lines. The size sums
// the second field of each "f " or "s " line: "f 644 100" and "s 600 20" give 120. A line whose
// fields do not parse adds nothing.
ManifestFacts ReadFacts(const std::string& text) {
    ManifestFacts facts;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("tool ")) facts.tool = line.substr(5);
        else if (line.starts_with("created ")) facts.created = line.substr(8);
        else if (line == "form sealed") facts.sealed = true;
        else if (line.starts_with("f ") || line.starts_with("s ")) {  // a sealed file's plain size
            std::istringstream fields(line.substr(2));
            std::string mode;
            std::uint64_t size = 0;
            if (fields >> mode >> size) facts.size += size;
        }
    }
    // Escaped in the manifest as "%XX"; a blank is the common one.
    for (std::string* s : {&facts.tool, &facts.created}) {
        std::string shown;
        for (size_t i = 0; i < s->size(); ++i) {
            // Only "%20" is decoded, so "a%20b" shows as "a b"; any other escape stays as written.
            if (s->compare(i, 3, "%20") == 0) {
                shown += ' ';
                i += 2;
            } else {
                shown += (*s)[i];
            }
        }
        *s = std::move(shown);
    }
    return facts;
}

// Formats the folder's modification time (st_mtime) in UTC. It is used as the creation time when
// no manifest gives one.
std::string ChangeTime(const struct stat& st) {
    return ZRSTD::FormatTime(st.st_mtime, "%Y-%m-%dT%H:%M:%SZ", ZRSTD::TimeZone::kUtc);
}

// A sealed server-info file counts as promising a manifest; otherwise its parsed contents must
// hold the manifest marker. A missing, unreadable or unparsable file gives false.
bool PromisesManifest(const std::string& folder) {
    if (LooksSealedFile(ZRSTD::JoinPath(folder, kSrvInfoFile))) return true;
    try {
        return ZRPAR::DeserializeFromFile(ZRSTD::JoinPath(folder, kSrvInfoFile))->Find(kManifestMarker) != nullptr;
    } catch (...) {
        return false;
    }
}

ListedBackup Describe(const std::string& folder, const std::string& name, const struct stat& st,
                      std::optional<std::string_view> password, ZRCMPWD::RunKeys& keys) {
    ListedBackup b;
    b.name = name;
    b.location = folder;
    b.created = ChangeTime(st);
    const bool partialName = !FinalNameOfPartial(name).empty();
    std::optional<std::string> text;
    try {
        // A manifest that cannot be read, for example one over kMaxManifestSize, is logged and
        // treated as absent, so the state below is decided without it.
        if (HasEntry(folder, kManifestFile)) {
            const auto bytes = ZRSTD::ReadUntrustedFile(ZRSTD::JoinPath(folder, kManifestFile), kMaxManifestSize);
            text.emplace(bytes.begin(), bytes.end());
        }
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, kModule, "ListBackups");
    }
    if (text) {
        const ManifestFacts facts = ReadFacts(*text);
        b.madeBy = facts.tool;
        b.sealed = facts.sealed;
        if (!facts.created.empty()) b.created = facts.created;
        // passwordOpens stays unset when there is no password or no manifest text.
        if (password) b.passwordOpens = IsSignedManifest(folder, *text, *password, keys);
    }
    // A partial folder name decides first. After it, a readable manifest means complete, and a
    // server-info file that promises no manifest means unsigned. Anything else, including a
    // promised but missing manifest or neither file, is partial.
    if (partialName) b.state = BackupState::kPartial;
    else if (text) b.state = BackupState::kComplete;
    else if (HasEntry(folder, kSrvInfoFile) && !PromisesManifest(folder)) b.state = BackupState::kUnsigned;
    else b.state = BackupState::kPartial;
    try {
        // Counts regular files at any depth; if the walk fails midway, the bytes already counted
        // are kept.
        ZRSTD::WalkTree(folder, [&](const ZRSTD::TreeEntry& e) {
            if (S_ISREG(e.st.st_mode)) b.size += static_cast<std::uint64_t>(e.st.st_size);
        });
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, kModule, "ListBackups");
    }
    return b;
}

// The folders in the open folder `fd` that are backups, partial or not.
template <class Visit>
void ForEachBackupIn(int fd, const std::string& folder, Visit visit) {
    for (const std::string& name : ZRSTD::ListFolder(fd, folder)) {
        struct stat st {};
        // fstatat does not follow links here, so symbolic links, even to folders, are skipped
        // along with non-folders.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string path = ZRSTD::JoinPath(folder, name);
        // Any one of the three is enough: a time-stamped name, a partial name, or a manifest,
        // server-info or certificate file inside.
        if (IsBackupName(name) || !FinalNameOfPartial(name).empty() || LooksLikeBackup(path)) visit(name, path, st);
    }
}

ZRSTD::UniqueFd OpenListed(const std::string& folder) {
    ZRSTD::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) ZRSTD::ThrowSystemError(errno, folder);
    return fd;
}

}  // namespace

std::vector<std::string> BackupNamesIn(const std::string& folder) {
    // Runs with the invoking user's rights. Any failure, including a folder that cannot be opened,
    // is logged and returns the names gathered so far, possibly none.
    ZRSTD::ScopedInvokingUser as;
    std::vector<std::string> names;
    try {
        ZRSTD::UniqueFd fd = OpenListed(folder);
        ForEachBackupIn(fd.Get(), folder, [&](const std::string& name, const std::string&, const struct stat&) {
            names.push_back(name);
        });
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, kModule, "BackupNamesIn");
    }
    return names;
}

bool IsBackupName(const std::string& name) {
    // regex_match requires the whole name to match. The pattern is static, so it is compiled once.
    static const std::regex pattern(R"((?:zrbackup)?\d\d\d\d-\d\d-\d\d#\d\d-\d\d-\d\d)");
    return std::regex_match(name, pattern);
}

const char* StateName(BackupState state) {
    switch (state) {
        case BackupState::kComplete: return "complete";
        case BackupState::kUnsigned: return "unsigned";
        case BackupState::kPartial: break;
    }
    // kPartial, and any value outside the enum, end here.
    return "partial";
}

bool LooksLikeBackup(const std::string& folder) {
    return HasEntry(folder, kManifestFile) || HasEntry(folder, kSrvInfoFile) || HasEntry(folder, kCertInfoFile);
}

std::vector<ListedBackup> ListBackups(const std::string& folder, std::optional<std::string_view> password,
                                      ZRCMPWD::RunKeys& keys) {
    ZRSTD::ScopedInvokingUser as;
    std::vector<ListedBackup> found;
    ZRSTD::UniqueFd fd = OpenListed(folder);
    struct stat self {};
    // The folder's own stat supplies the fallback creation time when the folder itself is listed
    // as a backup.
    if (::fstat(fd.Get(), &self) != 0) ZRSTD::ThrowSystemError(errno, folder);
    // When the given folder is itself a backup, only it is returned and its subfolders are not
    // examined.
    if (LooksLikeBackup(folder)) {
        const std::string name = std::filesystem::path(folder).filename().string();
        found.push_back(Describe(folder, name, self, password, keys));
        return found;
    }
    ForEachBackupIn(fd.Get(), folder, [&](const std::string& name, const std::string& path, const struct stat& st) {
        found.push_back(Describe(path, name, st, password, keys));
    });
    return found;
}

std::vector<ListedBackup> ListCloudBackups(const CloudStorage& cloud, std::optional<std::string_view> password,
                                           ZRCMPWD::RunKeys& keys) {
    CloudBackupFolders storage(cloud);
    std::vector<ListedBackup> found;
    for (const auto& folder : storage.List()) {
        ListedBackup b;
        b.name = folder.name;
        b.location = cloud.name + ":" + folder.name;
        // The manifest goes up last: a folder without one never finished.
        b.state = folder.complete ? BackupState::kComplete : BackupState::kPartial;
        // Only complete folders have their manifest read; a partial one keeps an empty creation
        // time and a zero size.
        if (folder.complete) {
            if (const auto text = storage.ReadManifest(folder.name)) {
                const ManifestFacts facts = ReadFacts(*text);
                b.madeBy = facts.tool;
                b.sealed = facts.sealed;
                b.created = facts.created;
                // The size comes from the manifest's file lines, not from the storage's listing.
                b.size = facts.size;
                if (password) b.passwordOpens = IsSignedManifest(b.location, *text, *password, keys);
            }
        }
        found.push_back(std::move(b));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

}  // namespace ZRBK

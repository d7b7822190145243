#include "rollback/merged_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "fs/tree_copy.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/unique_fd.h"

namespace ZRBK {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The installation's folder itself may be a link its owner made (to
// another disk); the restore writes through it too.
constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string Join(const std::string& a, const std::string& b) { return b.empty() ? a : ZRSTD::JoinPath(a, b); }

std::string Parent(const std::string& relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string Name(const std::string& relative) { return relative.substr(relative.rfind('/') + 1); }

// A name as the journal keeps it: any bytes, in the text JSON allows ('%',
// control characters and bytes past ASCII as %XX).
std::string Escaped(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c == '%' || c < 0x20 || c >= 0x7f) out += fmt::format("%{:02X}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string Unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            ZRSTD::ThrowGeneral("The safety copy's journal holds the malformed name '" + text + "'.");
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// The entry `name` of `dirFd`, not followed; false when there is none.
bool StatAt(int dirFd, const std::string& name, struct stat& st, const std::string& path) {
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOENT) ZRSTD::ThrowSystemError(errno, path);
    return false;
}

// The path of the entry `name` of the open folder `dirFd` (the folder
// itself for ""): what lies above it cannot be swapped meanwhile.
std::string FdPath(int dirFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(dirFd) + (name.empty() ? "" : "/" + name);
}

std::vector<std::string> Parts(const std::string& relative) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= relative.size();) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos) end = relative.size();
        parts.push_back(relative.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// A name from the journal, which must stay inside the folder.
std::string Inside(const std::string& relative, const std::string& folder) {
    for (const std::string& part : Parts(relative)) {
        if (part.empty() || part == "." || part == "..")
            ZRSTD::ThrowGeneral("'" + Join(folder, relative) + "' is not a name inside the folder.");
    }
    return relative;
}

// The folder `relative` (a name checked by Inside, or "") below the open
// folder `root`, each part opened without following a link. None (when not
// `mustExist`) where a part is missing or no folder.
ZRSTD::UniqueFd OpenBelow(int root, const std::string& relative, const std::string& path, bool mustExist = true) {
    ZRSTD::UniqueFd dir(::openat(root, ".", kFolderFlags));
    if (!dir) ZRSTD::ThrowSystemError(errno, path);
    if (relative.empty()) return dir;
    for (const std::string& part : Parts(relative)) {
        dir = ZRSTD::UniqueFd(::openat(dir.Get(), part.c_str(), kFolderFlags));
        if (!dir && !mustExist && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return dir;
        if (!dir) ZRSTD::ThrowSystemError(errno, path);
    }
    return dir;
}

// Removes whatever the entry `name` of `dirFd` is, following no link.
void RemoveAt(int dirFd, const std::string& name, const std::string& path) {
    struct stat st {};
    if (!StatAt(dirFd, name, st, path)) return;
    if (S_ISDIR(st.st_mode)) {
        ZRSTD::UniqueFd sub(::openat(dirFd, name.c_str(), kFolderFlags));
        if (!sub) ZRSTD::ThrowSystemError(errno, path);
        ZRSTD::DeleteContents(sub.Get(), path);
    }
    if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        ZRSTD::ThrowSystemError(errno, path);
}

nlohmann::json FolderFacts(const std::string& relative, const struct stat& st) {
    return {{"path", Escaped(relative)},
            {"mode", st.st_mode & 07777},
            {"uid", st.st_uid},
            {"gid", st.st_gid},
            {"atime", {st.st_atim.tv_sec, st.st_atim.tv_nsec}},
            {"mtime", {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}}};
}

struct stat FolderStat(const nlohmann::json& facts) {
    struct stat st {};
    st.st_mode = S_IFDIR | facts["mode"].get<mode_t>();
    st.st_uid = facts["uid"].get<uid_t>();
    st.st_gid = facts["gid"].get<gid_t>();
    st.st_atim = {facts["atime"][0].get<time_t>(), facts["atime"][1].get<long>()};
    st.st_mtim = {facts["mtime"][0].get<time_t>(), facts["mtime"][1].get<long>()};
    return st;
}

// Walks the backup's folder and the live one side by side.
class Saver {
public:
    Saver(const std::string& source, const std::string& live, const std::string& saved)
        : m_source(source), m_live(live), m_saved(saved) {}

    void Walk(int sourceDir, int liveDir, const std::string& relative) {
        for (const std::string& name : ZRSTD::ListFolder(sourceDir, Join(m_source, relative))) {
            const std::string entry = relative.empty() ? name : relative + "/" + name;
            struct stat from {}, here {};
            if (!StatAt(sourceDir, name, from, Join(m_source, entry))) continue;
            if (!StatAt(liveDir, name, here, Join(m_live, entry))) {
                m_record["added"].push_back(Escaped(entry));
            } else if (S_ISDIR(from.st_mode) && S_ISDIR(here.st_mode)) {
                m_record["folders"].push_back(FolderFacts(entry, here));
                ZRSTD::UniqueFd sub(::openat(sourceDir, name.c_str(), kFolderFlags));
                ZRSTD::UniqueFd liveSub(::openat(liveDir, name.c_str(), kFolderFlags));
                if (!sub || !liveSub) ZRSTD::ThrowSystemError(errno, Join(m_live, entry));
                Walk(sub.Get(), liveSub.Get(), entry);
            } else {
                Save(liveDir, entry, here);
            }
        }
    }

    nlohmann::json m_record = {{"overwritten", nlohmann::json::array()},
                               {"added", nlohmann::json::array()},
                               {"folders", nlohmann::json::array()}};

private:
    // The entry as the installation has it: a file or link by itself, a
    // folder (which the merge cannot keep) whole.
    void Save(int liveDir, const std::string& entry, const struct stat& here) {
        const std::string livePath = Join(m_live, entry), savedPath = Join(m_saved, entry);
        ZRSTD::CreateDirectories(Join(m_saved, Parent(entry)), 0700);
        if (S_ISDIR(here.st_mode)) {
            ZRSTD::TreeCopyOptions options;
            options.sourceNotALink = true;
            ZRSTD::CopyPath(FdPath(liveDir, Name(entry)), savedPath, options);
        } else {
            ZRSTD::UniqueFd savedDir(::open(Join(m_saved, Parent(entry)).c_str(), kFolderFlags));
            if (!savedDir) ZRSTD::ThrowSystemError(errno, savedPath);
            ZRSTD::CopyEntry(liveDir, savedDir.Get(), Name(entry), here, livePath, savedPath);
        }
        m_record["overwritten"].push_back(Escaped(entry));
    }

    const std::string& m_source;
    const std::string& m_live;
    const std::string& m_saved;
};

}  // namespace

nlohmann::json SaveMergedFolder(const std::string& source, const std::string& live, const std::string& saved) {
    ZRSTD::UniqueFd liveDir(::open(live.c_str(), kRootFlags));
    if (!liveDir) ZRSTD::ThrowSystemError(errno, live);
    struct stat st {};
    if (::fstat(liveDir.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, live);
    Saver saver(source, live, saved);
    saver.m_record["folders"].push_back(FolderFacts("", st));
    // The restore refuses a source that is a link; one that is missing adds nothing.
    ZRSTD::UniqueFd sourceDir(::open(source.c_str(), kFolderFlags));
    if (sourceDir) saver.Walk(sourceDir.Get(), liveDir.Get(), "");
    else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) ZRSTD::ThrowSystemError(errno, source);
    return saver.m_record;
}

void PutMergedFolderBack(const nlohmann::json& record, const std::string& live, const std::string& saved) {
    ZRSTD::UniqueFd root(::open(live.c_str(), kRootFlags));
    if (!root) ZRSTD::ThrowSystemError(errno, live);
    ZRSTD::UniqueFd savedRoot(::open(saved.c_str(), kFolderFlags));
    if (!savedRoot) ZRSTD::ThrowSystemError(errno, saved);
    // What the merge added goes; a name whose folder is gone went with it.
    for (const auto& added : record["added"]) {
        const std::string entry = Inside(Unescaped(added.get<std::string>()), live), path = Join(live, entry);
        ZRSTD::UniqueFd dir = OpenBelow(root.Get(), Parent(entry), path, false);
        if (dir) RemoveAt(dir.Get(), Name(entry), path);
    }
    // What it replaced comes back from the copy, whatever stands there now.
    for (const auto& overwritten : record["overwritten"]) {
        const std::string entry = Inside(Unescaped(overwritten.get<std::string>()), live), path = Join(live, entry);
        ZRSTD::UniqueFd dir = OpenBelow(root.Get(), Parent(entry), path);
        ZRSTD::UniqueFd from = OpenBelow(savedRoot.Get(), Parent(entry), Join(saved, entry));
        struct stat st {};
        if (!StatAt(from.Get(), Name(entry), st, Join(saved, entry)))
            ZRSTD::ThrowSystemError(ENOENT, Join(saved, entry));
        RemoveAt(dir.Get(), Name(entry), path);
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(dir.Get(), Name(entry).c_str(), 0700) != 0) ZRSTD::ThrowSystemError(errno, path);
            ZRSTD::UniqueFd made(::openat(dir.Get(), Name(entry).c_str(), kFolderFlags));
            if (!made) ZRSTD::ThrowSystemError(errno, path);
            ZRSTD::CopyPath(FdPath(from.Get(), Name(entry)), FdPath(made.Get(), ""));
        } else {
            ZRSTD::CopyEntry(from.Get(), dir.Get(), Name(entry), st, Join(saved, entry), path);
        }
    }
    // The folders' owners, modes and times last: the work above changed
    // their times.
    const auto& folders = record["folders"];
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::string entry = Unescaped((*it)["path"].get<std::string>()), path = Join(live, entry);
        if (entry.empty()) {
            // The folder itself, through its own descriptor.
            ZRSTD::ApplyFolderMetadata(root.Get(), ".", FolderStat(*it), path);
            continue;
        }
        Inside(entry, live);
        ZRSTD::UniqueFd dir = OpenBelow(root.Get(), Parent(entry), path);
        ZRSTD::ApplyFolderMetadata(dir.Get(), Name(entry), FolderStat(*it), path);
    }
}

}  // namespace ZRBK

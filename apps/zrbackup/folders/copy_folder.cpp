// The copy of the data folders, folder by folder, with progress lines.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/module.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "folders/copy_folder.h"
#include "fs/tree_copy.h"
#include "fs/tree_walk.h"
#include "loc/localization.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"
#include "std/trace.h"

namespace ZRBK {
namespace {

// The last part of a path; a trailing separator does not count.
std::string DisplayName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part of the run's percentage that a list of folders moves: the bytes
// of the folders before this one and the listed bytes of all of them.
struct ListShare {
    const ProgressShare& share;
    std::uint64_t before, total;
};

void CopyOneFolder(Reporter& reporter, const CopiedPath& folder, bool bRestore, std::uint64_t listed,
                   const ListShare* list, const SealKey& seal) {
    const std::string& source = folder.wstrSource;
    const std::string& destination = folder.wstrDestination;
    const CopyKind kind = folder.kind;
    ZRSTD::Measure measure(kModule, "CopyFolder");
    const std::string name = DisplayName(bRestore ? destination : source);
    reporter.ReportMessage(ZRSTD::DoFormatMessage(ZRSTD::LocalizeString(ZRSTD::kTextCopyFolder), {name}));
    if (kind == kCopyReplace) ZRSTD::DeletePath(destination);
    ZRSTD::CreateDirectories(destination);
    std::uint64_t bytes = 0;
    if (kind != kCopyCreateOnly && ZRSTD::IfExists(source)) {
        ZRSTD::TreeCopyOptions options = bRestore ? IntoInstallation(destination) : IntoBackupFolder(seal);
        options.moveFiles = bRestore && folder.moveFiles;
        std::atomic<std::uint64_t> copied{0};
        options.copied = &copied;
        // A file that grew since the listing does not take the figures past it.
        const ProgressTicker ticker([&] {
            if (listed == 0) return;
            const std::uint64_t done = std::min<std::uint64_t>(copied, listed);
            reporter.ReportTransfer(name, done, listed);
            if (list) list->share.Set(list->before + done, list->total);
        });
        bytes = ZRSTD::CopyPath(source, destination, options);
    }
    reporter.ReportMessage(
        fmt::format(" {:.2f} MB: OK {}\n", static_cast<double>(bytes) / 1048576.0, reporter.ElapsedText()));
    ZRSTD::Trace(1, kModule, "Folder processed ({}).", source);
}

}  // namespace

std::uint64_t ListedBytes(const std::string& folder) {
    std::uint64_t bytes = 0;
    try {
        if (!ZRSTD::IsDirectory(folder)) return 0;
        ZRSTD::WalkTree(
            folder,
            [&](const ZRSTD::TreeEntry& e) {
                if (S_ISREG(e.st.st_mode)) bytes += static_cast<std::uint64_t>(e.st.st_size);
            },
            ZRSTD::Vanished::kSkip);
    } catch (...) {
        ZRSTD::SayCurrentFailure(4, kModule, "ListedBytes");
        return 0;
    }
    return bytes;
}

ZRSTD::TreeCopyOptions IntoInstallation(const std::string& destination) {
    std::string parent = destination;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    parent = parent.substr(0, std::max<size_t>(parent.rfind('/'), 1));
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, parent);
    ZRSTD::TreeCopyOptions options;
    options.sourceNotALink = true;
    options.owner = std::make_pair(st.st_uid, st.st_gid);
    options.modeMask = 0755;
    return options;
}

ZRSTD::TreeCopyOptions IntoBackupFolder(const SealKey& seal) {
    ZRSTD::TreeCopyOptions options = ZRSTD::IntoBackup();
    if (seal) options.sealer = CopySealer(seal);
    return options;
}

void CopyFolder(Reporter& reporter, const std::string& source, const std::string& destination, CopyKind kind,
                bool bRestore, const SealKey& seal) {
    CopyOneFolder(reporter, {kind, source, destination}, bRestore, kind == kCopyCreateOnly ? 0 : ListedBytes(source),
                  nullptr, seal);
}

void CopyFolders(Reporter& reporter, const CopiedPaths& folders, bool bRestore, int endPercent,
                 const SealKey& seal) try {
    std::vector<std::uint64_t> listed;
    std::uint64_t total = 0;
    for (const auto& folder : folders) {
        listed.push_back(folder.kind == kCopyCreateOnly ? 0 : ListedBytes(folder.wstrSource));
        total += listed.back();
    }
    const ProgressShare share(reporter, endPercent);
    ListShare list{share, 0, total};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        CopyOneFolder(reporter, folders[i], bRestore, listed[i], &list, seal);
        list.before += listed[i];
    }
} catch (...) {
    RethrowInPhase(kResultFolders);
}

}  // namespace ZRBK

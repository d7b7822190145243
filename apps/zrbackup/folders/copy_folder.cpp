// The copy of the data folders, folder by folder, with progress lines.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/module.h"
#include "common/progress.h"
#include "common/result_code.h"
#include "folders/copy_folder.h"
#include "fs/tree_copy.h"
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

}  // namespace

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

void CopyFolder(const std::string& source, const std::string& destination, CopyKind kind, bool bRestore) {
    ZRDBG::Measure measure(kModule, "CopyFolder");
    ReportMessage(ZRSTD::DoFormatMessage(ZRSTD::LocalizeString(ZRSTD::kTextCopyFolder), {DisplayName(bRestore ? destination : source)}));
    if (kind == kCopyReplace) ZRSTD::DeletePath(destination);
    ZRSTD::CreateDirectories(destination);
    std::uint64_t bytes = 0;
    if (kind != kCopyCreateOnly && ZRSTD::IfExists(source))
        bytes = ZRSTD::CopyPath(source, destination, bRestore ? IntoInstallation(destination) : ZRSTD::IntoBackup());
    ReportMessage(fmt::format(" {:.2f} MB: OK {}\n", static_cast<double>(bytes) / 1048576.0, ElapsedText()));
    ZRSTD::Trace(1, kModule, "Folder processed ({}).", source);
}

void CopyFolders(const CopiedPaths& folders, bool bRestore) {
    ResultCodeScope phase(kResultFolders);
    for (const auto& folder : folders) CopyFolder(folder.wstrSource, folder.wstrDestination, folder.kind, bRestore);
}

}  // namespace ZRBK

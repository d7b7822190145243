#include "request/resolved_run.h"

#include <filesystem>

#include "std/paths.h"

namespace ZRBK {
namespace {

std::string ParentOf(const std::string& path) {
    const std::filesystem::path place(path);
    return place.parent_path().empty() ? "." : place.parent_path().string();
}

}  // namespace

BackupPlace ResolvedRun::Place() const {
    BackupPlace reading = place;
    if (!checked) return reading;
    reading.folder = checkedFolder;
    return reading;
}

ResolvedRun ResolveRun(const RunInput& input, const std::string& workFolder, const TimeStampedFolder& stamped) {
    ResolvedRun run;
    run.place.restore = input.bRestore;
    run.place.folder = !workFolder.empty()     ? workFolder
                       : input.bPathExpanded ? input.wstrBackupPath
                                             : ExpandEnvironmentStrings(input.wstrBackupPath);
    run.place.linuxFolder = input.wstrLinuxBackupPath;
    run.cloudPath = input.wstrS3StoragePath;
    run.secret.password = SettlePassword(input.wstrSaveCertPswd);
    if (input.bRestore || !input.bUseTs) return run;
    if (input.IsCloudRun()) {
        run.cloudPath = stamped.finalName;
        return run;
    }
    run.finalName = stamped.finalName;
    run.place.folder = ZRSTD::JoinPath(run.place.folder, stamped.partialName);
    if (!run.place.linuxFolder.empty())
        run.place.linuxFolder = ZRSTD::JoinPath(run.place.linuxFolder, stamped.partialName);
    return run;
}

ResolvedRun WithCreatedFolder(ResolvedRun run, CreatedFolder created, std::shared_ptr<ZRSTD::UniqueFd> hold) {
    run.created = std::move(created);
    run.partialHold = std::move(hold);
    return run;
}

ResolvedRun ReadingCopy(ResolvedRun run, std::shared_ptr<CheckedCopy> copy, std::string folder) {
    run.checked = std::move(copy);
    run.checkedFolder = run.checked ? std::move(folder) : std::string();
    return run;
}

ResolvedRun WithSealKey(ResolvedRun run, std::shared_ptr<const ZRSTD::SecureBytes> key) {
    run.place.sealKey = std::move(key);
    return run;
}

ResolvedRun WithShare(ResolvedRun run, std::string folder, std::string unc) {
    run.place.shareFolder = std::move(folder);
    run.place.shareUnc = std::move(unc);
    return run;
}

ResolvedRun Published(ResolvedRun run, const std::string& finalPath) {
    run.place.folder = finalPath;
    run.created.path = finalPath;
    if (!run.place.linuxFolder.empty())
        run.place.linuxFolder = ZRSTD::JoinPath(ParentOf(run.place.linuxFolder), run.finalName);
    run.finalName.clear();
    run.partialHold.reset();
    return run;
}

}  // namespace ZRBK

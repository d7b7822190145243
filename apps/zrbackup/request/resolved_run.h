// What one run derives from its input: worked out once, in order, when the
// flow prepares the backup place, and read by the steps from then on. Only
// the few operations below change it, each returning the new value.
#pragma once

#include <memory>
#include <string>

#include "pwd/kdf.h"
#include "request/run_request.h"
#include "std/file.h"
#include "std/secure.h"
#include "std/unique_fd.h"

namespace ZRBK {

class CheckedCopy;  // manifest/checked_copy.h

// A folder this run made or claimed empty, and its identity: a failed run
// deletes that folder and only that one. An empty path: none.
struct CreatedFolder {
    std::string path;
    ZRSTD::FileId id;
};

// The run's password, settled (never empty), and the keys derived from it,
// shared by the secrets and the manifest so that the run stretches its
// password once.
struct RunSecret {
    ZRSTD::SecureString password;
    std::shared_ptr<ZRCMPWD::RunKeys> keys = std::make_shared<ZRCMPWD::RunKeys>();
};

struct ResolvedRun {
    // The folder the run writes or reads: the user's with "%NAME%"
    // expanded, a time-stamped backup's partial folder in it, or a cloud
    // run's local work folder; and the run's share while it has one.
    BackupPlace place;
    std::string cloudPath;  // the folder in the cloud storage (a time-stamped backup's new one)
    RunSecret secret;
    CreatedFolder created;  // deleted when the run fails
    std::string finalName;  // a time-stamped backup's name once complete; it is written under a partial name
    std::shared_ptr<ZRSTD::UniqueFd> partialHold;  // the lock on that partial folder while the run writes it
    // A restore reads its checked copy, the whole backup.
    std::shared_ptr<CheckedCopy> checked;
    std::string checkedFolder;

    // Where the steps read and write: `place`, or while the run holds a
    // checked copy, that copy.
    BackupPlace Place() const;
};

// A time-stamped backup's new folder: its final name and the partial name
// it is written under.
struct TimeStampedFolder {
    std::string finalName;
    std::string partialName;
};

// The run's names, before anything is made: the folder the user named
// (expanded unless the front end did) or a cloud run's `workFolder` in its
// place; a time-stamped backup's partial folder in it (a cloud backup's new
// folder in the storage); and the settled password.
ResolvedRun ResolveRun(const RunInput& input, const std::string& workFolder, const TimeStampedFolder& stamped);

// The run once its backup folder is made or claimed empty (`hold`: the lock
// on a partial folder).
ResolvedRun WithCreatedFolder(ResolvedRun run, CreatedFolder created, std::shared_ptr<ZRSTD::UniqueFd> hold);

// The run reading a checked copy of the whole backup in `folder`; a null
// copy: none.
ResolvedRun ReadingCopy(ResolvedRun run, std::shared_ptr<CheckedCopy> copy, std::string folder);

// The run sealing its backup's files as they are written, under `key`.
ResolvedRun WithSealKey(ResolvedRun run, std::shared_ptr<const ZRSTD::SecureBytes> key);

// The run with its share (empty names: none).
ResolvedRun WithShare(ResolvedRun run, std::string folder, std::string unc);

// The run once its partial folder has its final name, at `finalPath`.
ResolvedRun Published(ResolvedRun run, const std::string& finalPath);

}  // namespace ZRBK

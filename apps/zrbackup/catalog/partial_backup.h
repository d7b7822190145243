// A time-stamped backup is written under a hidden name ".NAME.partial" and
// gets its final name only once its manifest is written and on disk, so a
// folder named like a backup is always a complete one. While a run writes
// it, the run holds a lock on the folder: the next run into the same parent
// removes only the partial folders that no run holds (those a killed run
// left).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "request/run_request.h"
#include "std/fs_identity.h"

namespace ZRBK {

// ".NAME.partial" for the final name NAME.
std::string PartialName(const std::string& finalName);
// The final name of a partial folder's name, or "" when `name` is not one.
std::string FinalNameOfPartial(const std::string& name);

// Locks the run's partial folder `path` (which must still be `id`) for as
// long as the request holds it.
void HoldPartialFolder(RunRequest& request, const std::string& path, ZRSTD::FileId id);

// Removes, in `parent`, the partial folders of time-stamped backups that no
// run holds, each named on the console. Only folders of root or of the
// caller are touched, each with the rights of its owner; a folder that
// cannot be removed is traced and left.
void RemoveAbandonedPartials(const std::string& parent, const std::optional<ZRSTD::FsIdentity>& caller);

// Gives a finished backup its final name (never over an existing one) and
// points the request at it. Nothing for a backup that was not written under
// a partial name.
void PublishBackup(RunRequest& request);

}  // namespace ZRBK

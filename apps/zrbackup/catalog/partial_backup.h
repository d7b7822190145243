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

#include "common/progress.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/unique_fd.h"

namespace ZRBK {

// ".NAME.partial" for the final name NAME.
std::string PartialName(const std::string& finalName);
// The final name of a partial folder's name, or "" when `name` is not one.
std::string FinalNameOfPartial(const std::string& name);

// Locks the run's partial folder `path` (which must still be `id`) for as
// long as the run keeps the lock returned.
std::shared_ptr<ZRSTD::UniqueFd> HoldPartialFolder(const std::string& path, ZRSTD::FileId id);

// Removes, in `parent`, the partial folders of time-stamped backups that no
// run holds, each named on the console. Only folders of root or of the
// caller are touched, each with the rights of its owner; a folder that
// cannot be removed is traced and left.
void RemoveAbandonedPartials(Reporter& reporter, const std::string& parent,
                             const std::optional<ZRSTD::FsIdentity>& caller);

// Gives the finished backup in the partial folder `partial` its final name
// `finalName` (never over an existing one) and returns its path.
std::string PublishBackup(const std::string& partial, const std::string& finalName);

}  // namespace ZRBK

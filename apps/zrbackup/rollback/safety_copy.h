// The safety copy of a restore: before a restore writes anything, it saves
// what it is about to replace into <root>/rollback/<time stamp>/ — the
// storages and files of the settings folder (not the machine key nor the
// runtime information, which the restore never writes), the folders it
// writes (data folders, task storages, certificates, working storages) and
// the server's database: a MySQL database's tables moved into a rollback
// schema on its server (rollback_schema.h), or, where they cannot move,
// a dump of it. A failed restore puts it back; so does
// "zrbackup -rollback" after a restore that was killed, or to undo the last
// restore.
//
// A folder the restore replaces whole is moved into the copy, not copied:
// the restore deletes it anyway, so the move costs no time and no disk.
// Of a folder the restore merges into, only the entries it replaces are
// copied, and the names it adds recorded (merged_folder.h). Other folders
// are copied whole. Copies are reflinks where the file system has them.
//
// The copy is complete once its journal ("journal.json") exists; a folder
// without one is the remains of a run killed while copying and is removed
// by the next restore or rollback. Putting a copy back can itself be cut
// short and run again: folders are moved back one by one, the settings and
// the database are copied again, and the registry of the server (which
// holds the unfinished-restore flag) comes back last.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/progress.h"
#include "record/flow_data.h"
#include "request/run_request.h"
#include "services/service_guard.h"

namespace ZRBK {

// <root>/rollback
std::string RollbackRoot();

// A place the restore writes; `replacedWhole` when the restore deletes it
// before writing it (so it may be moved aside instead of copied);
// `mergedFrom` when the restore only copies that folder over it (so only
// what it replaces is saved; an empty one copies nothing).
struct SavedPlace {
    std::string path;
    bool replacedWhole = false;
    std::optional<std::string> mergedFrom = std::nullopt;
};

class SafetyCopy {
public:
    // Makes the copy. On any failure (a full disk, a database that cannot
    // be dumped) it removes what it made and raises the original error
    // labelled "The safety copy ... could not be made": the installation is
    // untouched. `places` are the places the restore writes; `flow` knows
    // the server's database (none: the restore leaves the database alone).
    // Once a folder has been moved aside, the unfinished-restore flag is
    // set: a run killed from then on leaves a complete copy for -rollback.
    static SafetyCopy Make(Reporter& reporter, const std::vector<SavedPlace>& places, FlowData* flow);
    // The newest complete copy; raises "There is no safety copy" when none.
    static SafetyCopy Newest();

    // Puts everything back, as described above. Services must be stopped.
    void RollBack(Reporter& reporter);
    // Deletes the copy (after it was put back).
    void Remove() noexcept;

    const std::string& Folder() const noexcept { return m_folder; }

private:
    SafetyCopy(std::string folder, nlohmann::json journal) : m_folder(std::move(folder)), m_journal(std::move(journal)) {}

    std::string m_folder;
    nlohmann::json m_journal;
};

// "zrbackup -rollback", as the work of the run driver: stops the services
// (the holder keeps them stopped until the run is over), puts the newest
// safety copy back, clears the unfinished-restore flag and removes the copy.
void RollBackLastRestore(Reporter& reporter, ServiceGuardHolder& holder);

// Removes incomplete copies and all complete ones but the newest (server
// flag "ZRBACKUP_RollbackCopies", default 1; 0 keeps none), with their
// rollback schemas, then says how much disk the copies kept take (their
// schemas' tables counted). Failures are traced. Called once the
// services are back: removing a copy of a large installation takes long.
void PruneSafetyCopies(Reporter& reporter) noexcept;

}  // namespace ZRBK

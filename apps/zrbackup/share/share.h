// The temporary share through which a SQL Server on another computer reaches
// the database file of a backup or restore whose folder is on this computer.
//
// The decision: only for SQL Server, only when the database server is not
// on this computer, and only when the server flag "ZRBACKUP_DisableAI" is
// off (with it on, the default, message 44 asks for a network folder). The
// share is then made on this computer with Samba (samba.h) in a new folder
// of the temporary folder, for guests (the database server logs in with an
// account this computer does not know), writable for a backup and
// read-only for a restore. Only the database file passes through it; the
// rest of the backup never does.
//
// What was done is recorded in the share record as it is done, and the
// record is kept in <root>/run/zrbackup-share.dat until everything is
// undone: releasing the share removes it, its folder and every change made
// for it. A run that was killed leaves the record behind, and the next run
// undoes what it names before anything else (CleanLeftoverShare).
#pragma once

#include <memory>
#include <string>

#include "par/params.h"

namespace ZRBKP_FFS {

inline constexpr const char* kShareName = "ZRZQSHARE-{38CAF927-11DA-4bfe-A7B5-219390B338CA}";
inline constexpr const char* kShareRemark = "Temporary share for zrbackup";

// A share that exists; the last reference removes it (CleanShare).
class CreatedShare {
public:
    virtual ~CreatedShare() = default;
    // "\\host\name", as the database server reaches it.
    virtual const std::string& GetUNC() const = 0;
    // The shared folder on this computer.
    virtual const std::string& GetFolder() const = 0;
    // Puts a copy of a file into the shared folder, readable by guests.
    virtual void Put(const std::string& file) = 0;
};
using CreatedSharePtr = std::shared_ptr<CreatedShare>;

// Decides and, when a share is needed, makes it. `settingsStoragePath` is
// the server's settings storage. Nothing when no share is needed.
CreatedSharePtr SetupShare(const std::string& settingsStoragePath, bool readOnly);

// The share for a database server on `dbHost`, made on this computer
// without the decision above (SetupShare's last step).
CreatedSharePtr ShareWithHost(const std::string& dbHost, bool readOnly);

// Removes the share a record names and undoes its changes; never throws.
void CleanShare(ZRPAR::Params& record) noexcept;

// Undoes what a killed run left (its record); never throws.
void CleanLeftoverShare() noexcept;

// Where the record of the current share is kept.
std::string ShareRecordPath();

}  // namespace ZRBKP_FFS

// The temporary share through which a SQL Server on another computer reaches
// the database file of a backup or restore whose folder is on this computer.
//
// The decision: only for SQL Server, only when the database server is not
// on this computer, and only when the server flag "ZRBACKUP_DisableAI" is
// off (with it on, the default, message 44 asks for a network folder). The
// server is then asked where it runs (ShareForServer says what follows),
// and the share is made on this computer with Samba (samba.h) in a new
// folder of the temporary folder, writable for a backup and read-only for
// a restore. Only the database file passes through it; the rest of the
// backup never does.
//
// What was done is recorded in the share record as it is done, and the
// record is kept in <root>/run/zrbackup-share.dat until everything is
// undone: releasing the share removes it, its folder and every change made
// for it. A run that was killed leaves the record behind, and the next run
// undoes what it names before anything else (CleanLeftoverShare).
#pragma once

#include <memory>
#include <string>

#include "database/sql_server_host.h"
#include "par/params.h"

namespace ZRBK {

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

// The share for the SQL Server on `dbHost`, as `server` describes it,
// made on this computer (SetupShare's last step). Nothing for a server on
// Linux, which is given the folder's Linux path instead. Whom the share
// admits is decided before anything is written: in a domain
// (smbd with "security = ads") the SQL Server service's account (server
// flag "ZRBACKUP_ShareAccount", default the computer accounts
// DOMAIN\HOST$ of the server and of its replicas or partner); otherwise
// guests, when the server's Windows accepts guest logons (a build before
// 16299) or the server flag "ZRBACKUP_ShareGuestAllowed" says so. Where
// neither works the run is refused with message 81. Only the addresses of
// the server and of its replicas or partner may reach the share.
CreatedSharePtr ShareForServer(const std::string& dbHost, const ZRBK::SqlServerHost& server, bool readOnly);

// Removes the share a record names and undoes its changes; never throws.
void CleanShare(ZRPAR::Params& record) noexcept;

// Undoes what a killed run left (its record); never throws.
void CleanLeftoverShare() noexcept;

// Where the record of the current share is kept.
std::string ShareRecordPath();

}  // namespace ZRBK

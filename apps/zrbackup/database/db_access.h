// After a restore onto a SQL Server that the server reaches with the
// machine's domain account (no SQL Server login in its settings), that
// account must own the restored database and have a login on the server
// again: the database still names the owner and users of the installation
// it was backed up from. Accounts and their SIDs come from the domain
// through winbind; a computer that is not joined to a domain has no such
// account, and the adjustment is left out (with a trace line).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "db/db_connection.h"
#include "par/params.h"
#include "record/flow_data.h"

namespace ZRBK {

// The binary SID of a domain account in upper-case hexadecimal digits;
// nothing when the account cannot be resolved (no domain).
using AccountSidLookup = std::function<std::optional<std::string>(const std::string& account)>;

// Winbind's answer ("wbinfo --name-to-sid").
std::optional<std::string> LookupAccountSidHex(const std::string& account);

// Gives `account` ("DOMAIN\user") ownership of the connection's current
// database and a login on its server, with four guarded statements. Does
// nothing for another database kind, a SQL Server login in `settings`, a
// cloud database, an empty account or one `lookup` cannot resolve.
void DoSetupDbAccess(ZRDB::DbConnection* connection, const ZRPAR::Params& settings, const std::string& account,
                     const AccountSidLookup& lookup = LookupAccountSidHex);

// The section of the product's key in the registry stand-in that holds the
// key's own values.
inline constexpr const char* kServiceSection = "Service";

// The account the server's service runs as, from the SID recorded as
// "servicedata" of the product's key in the registry stand-in (section
// kServiceSection), resolved by
// winbind. Nothing (traced) when none is recorded or this computer is not
// joined to a domain; a recorded value that is no SID raises ZRSTD 1184.
std::optional<std::string> ServerServiceAccount();

// The restore's last database step for SQL Server: the service account
// gets access to the restored database (nothing for other types).
void SetupDbAccessAfterRestore(FlowData& flow);

}  // namespace ZRBK

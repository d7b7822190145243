// What this computer must know of a SQL Server on another computer before
// it shares a folder with it: where the server runs (Linux, or which
// Windows build, which decides whether it logs on to a share as a guest),
// the computer its service runs on (whose account it logs on with), and
// the other servers of the database's availability group or mirroring pair,
// which reach the same share when they take over.
#pragma once

#include <string>
#include <vector>

#include "db/db_connection.h"
#include "par/params.h"

namespace ZRBK {

struct SqlServerHost {
    bool onLinux = false;
    unsigned windowsBuild = 0;         // the build its @@VERSION names ("(Build 17763: )"); 0: none named
    std::string computerName;          // SERVERPROPERTY('ComputerNamePhysicalNetBIOS')
    std::vector<std::string> servers;  // the group's replicas or the mirroring partner, as the server names them
};

// Asks the server the run connects to, about the database `dbName`.
SqlServerHost AskSqlServerHost(ZRDB::DbConnection& connection, const std::string& dbName);
// The same through a connection of its own, with the server's settings
// (section "87"); a server that cannot be reached raises its error.
SqlServerHost AskSqlServerHost(const ZRPAR::Params& serverSection);

// The database's availability group (group, primary, replica per row, the
// primary too) and its mirroring pair (partner's endpoint, partner's
// instance, witness's endpoint); `dbLiteral` is the name as a literal.
std::string AvailabilityGroupQuery(const std::string& dbLiteral);
std::string MirroringQuery(const std::string& dbLiteral);

// The Windows build an @@VERSION text names; 0 when it names none, or
// when the server is too old to be told the truth (SQL Server 2014 and
// older hear "build 9600" from any newer Windows).
unsigned WindowsBuildOf(const std::string& version);

// The host part of a server name as SQL Server gives it ("NODE2\INST",
// "node2.corp,1433", "TCP://node2.corp:5022").
std::string HostOfServerName(const std::string& server);

}  // namespace ZRBK

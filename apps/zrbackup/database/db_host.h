// Where the database server runs, as far as this computer can tell from the
// server's settings, and whether a folder is one another computer reaches
// under the same name.
#pragma once

#include <string>

#include "par/params.h"

namespace ZRBK {

// The server named by a SQL Server connection string ("Server=tcp:host,1433;...",
// "Data Source=host\instance"), without protocol, port and instance.
std::string HostOfConnectionString(const std::string& connection);

// The database server's host named by the server's settings section "87":
// "ZRDBCON_HOST" of "ZRSRV_CONNECTION_DATA" (or the server of its
// connection string), else "ZRSRV_SERVERINSTANCENAME"; without protocol,
// instance and port. Empty for a unix socket or when nothing names one:
// the database layer then reaches a server on this computer.
std::string DbHostName(const ZRPAR::Params& serverSection);

// This computer: its short or full name in any letter case, ".",
// "(local)", "localhost", a loopback address, or empty.
bool IsThisComputer(const std::string& host);

// A folder that another computer can reach under the same name: written as
// "//host/share" or "\\host\share", or on a network file system (CIFS/SMB,
// NFS). For a folder that does not exist yet its nearest existing parent
// decides.
bool IsUncPath(const std::string& path);

// The folder as a Windows computer names it: "//host/share/x" and
// "\\host\share\x" as "\\host\share\x"; a folder on a CIFS/SMB mount as
// the mount's source share followed by the rest of the path. Empty when
// the folder is neither (another computer cannot reach it by name).
// `mountinfo` is the text of /proc/self/mountinfo.
std::string WindowsNameOfFolder(const std::string& folder, const std::string& mountinfo);
std::string WindowsNameOfFolder(const std::string& folder);

}  // namespace ZRBK

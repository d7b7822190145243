// The process's private FreeTDS configuration. FreeTDS takes a CA file, the
// certificate's host name check and a named instance only from a
// configuration section (never from a connection string), so each server
// the process reaches gets a section of its own in a file only this
// process uses (FREETDSCONF, set once), and the connection names it with
// "Servername=". The system's freetds.conf is then not read at all.
#pragma once

#include <string>

#include "db/mssql_settings.h"

namespace ZRDB {

// The section for this server, encryption and certificate check, written
// on first use. A value that holds a line break, a comment character (';'
// '#'), a bracket or blanks at its ends is refused with ZRSTD 1192.
std::string FreeTdsSection(const SqlServerAddress& address, const SqlServerSettings& settings);

}  // namespace ZRDB

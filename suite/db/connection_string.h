// The SQL Server connection string of the server's database, in the
// "Key=value;" form the suite's export tool reads ("Provider=...;Initial
// Catalog=...;Data Source=...;"), built from the connection settings, and
// read back into its keys. Trace module "ZRDBADO".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "par/params.h"

namespace ZRDB {

// The two switches of the server's flags, each also on when its flag is 0
// and the environment variable of the same name is exactly "1":
// "ZRDBADO_UseMSOLEDBSQL" names the newer provider in the string,
// "ZRDBADO_UseEncryption" asks for an encrypted connection.
bool UseMsOleDbSql();
bool UseEnctyption();

// A value as the string's reader takes it back: an empty value as "";
// a value with a blank, ';', '\'', '"' or '=' in double quotes with its
// double quotes doubled; any other value as it is.
std::string QuoteConnectionValue(std::string_view value);

// The program's file name without folder and extension (computed once).
std::string GetShortExeName();

// The string for the settings. A complete string of the settings
// ("ZRSRV_CONNECTION_STRING", text or locally protected UTF-8 bytes) is
// returned as it is and leaves `databaseName` alone; otherwise the string
// is built from "ZRDBCON_HOST", "ZRDBCON_DB", "ZRDBCON_LOGIN",
// "ZRDBCON_PASSWORD", "ZRDBCON_FAILOVERPARTNER" and the encryption switch,
// and `databaseName` is set to "ZRDBCON_DB". The result holds the password:
// it stays in memory.
std::string GetDbConnectionStringI(bool useMsOleDbSql, std::string& databaseName, const ZRPAR::Params& settings);

// The string with the provider the switch names.
void GenerateConnectionString(std::string& connectionString, std::string& databaseName, const ZRPAR::Params& settings);

// The keys (in lower case) and values of a string. A value may be written
// in double or single quotes, the quote doubled inside. A malformed string
// raises ZRSTD 1192 without quoting it.
std::map<std::string, std::string> ParseConnectionString(std::string_view text);

}  // namespace ZRDB

// The connection settings of a SQL Server database as the suite keeps them:
// either a complete connection string ("ZRSRV_CONNECTION_STRING", see
// connection_string.h) or the values "ZRDBCON_HOST" (server, "server\instance"
// or "server,port"), "ZRDBCON_PORT", "ZRDBCON_DB", "ZRDBCON_LOGIN" (empty:
// the machine's own account), "ZRDBCON_PASSWORD" (locally protected bytes;
// plain text is still read), "ZRDBCON_FAILOVERPARTNER", "ZRDBCON_CAFILE"
// and the server's flags (or environment variables) of encryption and
// certificate checks.
#pragma once

#include <string>
#include <string_view>

#include "par/params.h"

namespace ZRDB {

// Where a server listens: a host name or address, an optional named
// instance, an optional port (0: the instance's or the default port).
struct SqlServerAddress {
    std::string host;
    std::string instance;
    unsigned port = 0;
};

// Reads "host", "host\instance", "host,port" or "host\instance,port", with
// an optional "tcp:" in front. A port that is no number raises ZRSTD 1192.
SqlServerAddress ParseSqlServerAddress(std::string_view text);

struct SqlServerSettings {
    SqlServerAddress server;
    std::string failoverPartner;  // a server written as above; empty: none
    std::string database;         // empty: the login's default database
    std::string login;
    std::string password;
    // The whole session encrypted; off: only the login, where the server can.
    bool encrypt = true;
    // The authorities that sign the server's certificate (a PEM file, or
    // "system": the system's store); empty: the certificate is not checked.
    std::string caFile;

    SqlServerSettings() = default;
    SqlServerSettings(const SqlServerSettings&) = delete;
    SqlServerSettings& operator=(const SqlServerSettings&) = delete;
    ~SqlServerSettings();  // wipes the password
};

// Reads either form; a value of a wrong kind raises ZRSTD 1192 naming the
// value (never its content). Encryption: a connection string's own choice
// ("Use Encryption for Data", "Encrypt"), else the switch
// "ZRDBADO_UseEncryption" (server flag or environment) when it is 0, else on.
// The certificate is checked against "ZRDBCON_CAFILE", else the server
// flag or environment variable "ZRDBADO_CaFile", else the system's store,
// unless "ZRDBADO_TrustServerCertificate" (flag or environment) is 1 or a
// connection string says "TrustServerCertificate=yes".
void ReadSqlServerSettings(const ZRPAR::Params& connectionParams, SqlServerSettings& out);

}  // namespace ZRDB

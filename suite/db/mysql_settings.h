// The connection settings of a MySQL/MariaDB server as the suite keeps them
// ("ZRSRV_CONNECTION_DATA" of the server's section): "ZRDBCON_HOST",
// "ZRDBCON_PORT", "ZRDBCON_SOCKET" (a unix socket; wins over host and port),
// "ZRDBCON_LOGIN", "ZRDBCON_PASSWORD" (locally protected bytes; plain text
// is still read) and "ZRDBCON_DB".
#pragma once

#include <cstdint>
#include <string>

#include "par/params.h"

namespace ZRDB {

struct MySqlSettings {
    std::string host;
    unsigned port = 0;  // 0: the client's default
    std::string socket;
    std::string login;
    std::string password;
    std::string database;

    MySqlSettings() = default;
    MySqlSettings(const MySqlSettings&) = delete;
    MySqlSettings& operator=(const MySqlSettings&) = delete;
    ~MySqlSettings();  // wipes the password
};

// Reads the settings; a value of a wrong kind or a port out of range raises
// ZRSTD 1192 naming the value (never its content).
void ReadMySqlSettings(const ZRPAR::Params& connectionParams, MySqlSettings& out);

// A copy of the settings whose password, if given in plain text, is
// replaced by its locally protected form, so the tree can leave the process
// without the password in the clear.
ZRPAR::ParamsPtr WithProtectedPassword(const ZRPAR::Params& connectionParams);

}  // namespace ZRDB

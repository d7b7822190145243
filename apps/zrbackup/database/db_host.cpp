#include "database/db_host.h"

#include <arpa/inet.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "db/connection_string.h"
#include "db/mssql_settings.h"
#include "std/ascii.h"

namespace ZRBK {
namespace {

bool IsLoopbackAddress(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string HostOfConnectionString(const std::string& connection) {
    size_t start = 0;
    while (start < connection.size()) {
        size_t end = connection.find(';', start);
        if (end == std::string::npos) end = connection.size();
        const std::string part = connection.substr(start, end - start);
        start = end + 1;
        const size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        std::string key = ZRSTD::AsciiLower(part.substr(0, eq));
        key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }), key.end());
        if (key != "server" && key != "datasource" && key != "address" && key != "addr" && key != "networkaddress")
            continue;
        std::string host = part.substr(eq + 1);
        host.erase(0, host.find_first_not_of(" \t"));
        for (const char* protocol : {"tcp:", "np:", "lpc:"})
            if (ZRSTD::AsciiLower(host).rfind(protocol, 0) == 0) host.erase(0, std::string_view(protocol).size());
        host = host.substr(0, host.find_first_of(",\\ \t"));
        return host;
    }
    return {};
}

std::string DbHostName(const ZRPAR::Params& serverSection) {
    // A complete connection string wins, as it does for the connection itself.
    const ZRPAR::Params* connection = &serverSection;
    const ZRPAR::Value* data = serverSection.Find("ZRSRV_CONNECTION_DATA");
    if (!serverSection.Has("ZRSRV_CONNECTION_STRING") && data && data->GetKind() == ZRPAR::Kind::Params)
        connection = data->AsParams().get();
    std::string host;
    if (connection->Has("ZRSRV_CONNECTION_STRING")) {
        std::string ignored;
        std::string text = ZRDB::GetDbConnectionStringI(false, ignored, *connection);
        host = HostOfConnectionString(text);
        OPENSSL_cleanse(text.data(), text.size());
    } else if (!connection->GetString("ZRDBCON_SOCKET", "").empty()) {
        return {};
    } else {
        host = connection->GetString("ZRDBCON_HOST", "");
    }
    if (host.empty()) host = serverSection.GetString("ZRSRV_SERVERINSTANCENAME", "");
    return host.empty() ? host : ZRDB::ParseSqlServerAddress(host).host;
}

bool IsThisComputer(const std::string& host) {
    const std::string name = ZRSTD::AsciiLower(host);
    if (name.empty() || name == "localhost" || name == "." || name == "(local)" || IsLoopbackAddress(name)) return true;
    char own[256] = {};
    if (::gethostname(own, sizeof own - 1) != 0) return false;
    const std::string self = ZRSTD::AsciiLower(own);
    // The short name and the full name of this computer both count.
    return name == self || name == self.substr(0, self.find('.')) || self == name.substr(0, name.find('.'));
}

bool IsUncPath(const std::string& path) {
    if (path.rfind("//", 0) == 0 || path.rfind("\\\\", 0) == 0) return true;
    std::error_code ec;
    std::filesystem::path probe = std::filesystem::absolute(path, ec);
    if (ec) return false;
    while (!probe.empty()) {
        struct statfs fs {};
        if (::statfs(probe.c_str(), &fs) == 0) {
            switch (static_cast<unsigned long>(fs.f_type)) {
                case NFS_SUPER_MAGIC:
                case SMB_SUPER_MAGIC:
                case 0xFF534D42UL:  // CIFS
                case 0xFE534D42UL:  // SMB2
                    return true;
                default:
                    return false;
            }
        }
        if (probe == probe.root_path()) break;
        probe = probe.parent_path();
    }
    return false;
}

}  // namespace ZRBK

#include "database/db_host.h"

#include <arpa/inet.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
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

// A path of mountinfo: spaces, tabs, newlines and backslashes come as octal escapes.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1, field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string ToBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    while (path.size() > 2 && path.back() == '\\') path.pop_back();
    return path;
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

std::string WindowsNameOfFolder(const std::string& folder, const std::string& mountinfo) {
    if (folder.rfind("//", 0) == 0 || folder.rfind("\\\\", 0) == 0) return ToBackslashes(folder);
    std::error_code ec;
    const std::string path = std::filesystem::weakly_canonical(folder, ec).string();
    if (ec || path.empty() || path[0] != '/') return {};
    std::string bestMount, bestSource;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 3) continue;
        const std::string type = *(dash + 1), mount = Unescape(f[4]), source = Unescape(*(dash + 2));
        if (type != "cifs" && type != "smb3") continue;
        const bool under = path == mount || mount == "/" || path.rfind(mount + "/", 0) == 0;
        // The last mount on a point hides the ones before it.
        if (under && mount.size() >= bestMount.size()) bestMount = mount, bestSource = source;
    }
    if (bestSource.rfind("//", 0) != 0) return {};
    return ToBackslashes(bestSource + path.substr(bestMount == "/" ? 0 : bestMount.size()));
}

std::string WindowsNameOfFolder(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return WindowsNameOfFolder(folder, text.str());
}

}  // namespace ZRBK

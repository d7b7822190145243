#include "db/freetds_config.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "db/db_error.h"
#include "std/file.h"

namespace ZRDB {
namespace {

void CheckValue(const char* what, const std::string& value) {
    const bool bad = value.find_first_of("\r\n;#[]") != std::string::npos || value.find('\0') != std::string::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' || value.back() == '\t'));
    if (bad) ThrowLayerError(std::string("The database server's ") + what + " holds what a FreeTDS configuration cannot keep.");
}

// The file and the sections written so far; the folder goes with the process.
class PrivateConfig {
public:
    ~PrivateConfig() {
        std::error_code ec;
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
    }

    std::string Section(const std::string& body) {
        std::lock_guard guard(m_lock);
        if (auto it = m_sections.find(body); it != m_sections.end()) return it->second;
        if (m_folder.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "zrdb-freetds.XXXXXX").string();
            if (!::mkdtemp(pattern.data())) ThrowLayerError("No private folder for the FreeTDS configuration.");
            m_folder = pattern;
            m_file = m_folder + "/freetds.conf";
            ::setenv("FREETDSCONF", m_file.c_str(), 1);
        }
        const std::string name = "zrdb" + std::to_string(m_sections.size() + 1);
        m_sections.emplace(body, name);
        m_text += "[" + name + "]\n" + body;
        ZRSTD::WriteFileAtomically(m_file, m_text, 0600);
        return name;
    }

private:
    std::mutex m_lock;
    std::string m_folder, m_file, m_text;
    std::map<std::string, std::string> m_sections;
};

}  // namespace

std::string FreeTdsSection(const SqlServerAddress& address, const SqlServerSettings& settings) {
    CheckValue("host", address.host);
    CheckValue("instance", address.instance);
    CheckValue("CA file", settings.caFile);
    std::string body = "\thost = " + address.host + "\n";
    // Without a port a named instance's port comes from the server's browser service (UDP 1434).
    if (address.port != 0) body += "\tport = " + std::to_string(address.port) + "\n";
    else if (!address.instance.empty()) body += "\tinstance = " + address.instance + "\n";
    else body += "\tport = 1433\n";
    body += "\ttds version = 7.4\n";
    // require: the whole session; request: the login only, where the server can.
    body += std::string("\tencryption = ") + (settings.encrypt ? "require" : "request") + "\n";
    if (!settings.caFile.empty()) body += "\tca file = " + settings.caFile + "\n\tcheck certificate hostname = yes\n";
    static PrivateConfig config;
    return config.Section(body);
}

}  // namespace ZRDB

/*
 * Writes the client options of a connection into a new file in a private temporary folder for a
 * command-line tool to read, and removes both when the object ends; QuoteOptionValue quotes each
 * text value it writes.
 */
#include "db/option_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/crypto.h>

#include "db/db_error.h"
#include "std/error.h"

namespace ZRDB {

std::string QuoteOptionValue(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\0': ThrowLayerError("A connection setting holds a zero character.");
            default: out += c;
        }
    }
    return out + "\"";
}

ClientOptionFile::ClientOptionFile(const MySqlSettings& settings) {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; mkdtemp replaces the X's and creates the
    // folder with mode 0700.
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/zrdb.XXXXXX";
    if (!::mkdtemp(pattern.data())) ZRSTD::ThrowSystemError(errno, pattern);
    m_folder = pattern;
    m_path = m_folder + "/client.cnf";

    std::string text = "[client]\n";
    // A socket wins, and host and port are then left out; the port is a number and needs no
    // quoting.
    if (!settings.socket.empty()) {
        text += "protocol=socket\nsocket=" + QuoteOptionValue(settings.socket) + "\n";
    } else {
        if (!settings.host.empty()) text += "host=" + QuoteOptionValue(settings.host) + "\n";
        if (settings.port) text += "port=" + std::to_string(settings.port) + "\n";
    }
    if (!settings.login.empty()) text += "user=" + QuoteOptionValue(settings.login) + "\n";
    // The password line is always written, so an empty password is given as "".
    text += "password=" + QuoteOptionValue(settings.password) + "\n";
    text += "default-character-set=utf8mb4\n";

    // O_EXCL refuses a file that already exists at the path.
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // errno is kept before close, which may change it; the text holding the password is wiped
    // whether or not the write succeeded.
    int err = errno;
    if (fd >= 0) ::close(fd);
    OPENSSL_cleanse(text.data(), text.size());
    // On failure the file and the folder are removed before the error is raised, since no
    // destructor runs for a throwing constructor.
    if (!ok) {
        ::unlink(m_path.c_str());
        ::rmdir(m_folder.c_str());
        ZRSTD::ThrowSystemError(err, m_path);
    }
}

ClientOptionFile::~ClientOptionFile() {
    ::unlink(m_path.c_str());
    ::rmdir(m_folder.c_str());
}

}  // namespace ZRDB

// A client option file for the MariaDB command-line tools: the login and
// password reach the tool through a file only the owner can read (0600, in
// a private 0700 folder), never through its arguments or environment. The
// file is removed when the object ends.
#pragma once

#include <string>

#include "db/mysql_settings.h"

namespace ZRDB {

class ClientOptionFile {
public:
    explicit ClientOptionFile(const MySqlSettings& settings);
    ~ClientOptionFile();
    ClientOptionFile(const ClientOptionFile&) = delete;
    ClientOptionFile& operator=(const ClientOptionFile&) = delete;

    // The first argument of the tool: "--defaults-file=PATH". The tool then
    // reads no other option file, so no system setting redirects it.
    std::string Argument() const { return "--defaults-file=" + m_path; }

private:
    std::string m_folder;
    std::string m_path;
};

// A value as the option-file reader takes it back unchanged: in double
// quotes, with backslash escapes for the characters that need one.
std::string QuoteOptionValue(const std::string& value);

}  // namespace ZRDB

// The manual page zrbackup(1) and the bash completion, made from the one
// option table and the pieces of the usage text, so that neither can tell
// another story than "zrbackup -?". The build writes them into the package.
#pragma once

#include <string>

namespace ZRBK {

// zrbackup(1) as roff source for man(1). `version` goes into the page's header.
std::string ManPage(const std::string& version);

// A bash completion script for zrbackup: the options of the table, folders
// after -path, files after the options that take a file.
std::string BashCompletion();

}  // namespace ZRBK

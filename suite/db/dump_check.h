// Whether a database dump file of the suite's dump tool is complete. A dump
// cut short (a full disk, a killed tool, a damaged copy) must be found
// before a restore drops the database it would replace.
#pragma once

#include <string>

namespace ZRDB {

// Raises ZRSTD 1184 naming the file when it is not a complete dump: the
// single SQL dump of the MariaDB tools ends with their completion line.
void CheckDumpComplete(const std::string& path);

}  // namespace ZRDB

// The result file: how a scheduled run tells the server its outcome.
//   success: "[result]\r\ncode=0\r\n"
//   failure: "[result]\r\ncode=<signed decimal>\r\ndesc=<the error's text>\n"
#pragma once

#include <string>

#include "std/error.h"

namespace ZRBK {

// Writes the result file anew (success when `error` is null). Never raises:
// a failure to write is printed as a "FAILED" line and changes nothing else.
void WriteResultFile(const std::string& path, const ZRERR::Error* error) noexcept;

}  // namespace ZRBK

// The result file: how a scheduled run tells the server its outcome.
//   success: "[result]\r\ncode=0\r\nname=OK\r\n"
//   failure: "[result]\r\ncode=<signed decimal>\r\nname=<its symbolic name>\r\ndesc=<the error's text>\n"
#pragma once

#include <cstdint>
#include <string>

#include "common/progress.h"
#include "std/error.h"

namespace ZRBK {

// Writes the result file anew (success when `error` is null). Never raises:
// a failure to write is printed as a "FAILED" line and changes nothing else.
void WriteResultFile(Reporter& reporter, const std::string& path, const ZRSTD::Error* error) noexcept;

// The code a failed run reports: a full disk and the database layer's
// general failure have codes of their own (12, 13); otherwise the result code
// the error carries (its phase's), or, when no phase claimed the failure, a
// code made from the error (0xE007xxxx, 0xE0FFxxxx).
std::int32_t FailureCode(const ZRSTD::Error& err);

// The exit status of a failed console run: its result code (1..14, 16), or
// 1 where no phase claimed the failure. Never 0.
int FailureExitStatus(const ZRSTD::Error& err);

// The error's text as a person reads it (localised when it has a text).
std::string FailureText(const ZRSTD::Error& err);

}  // namespace ZRBK

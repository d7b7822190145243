// The protected form of a password ("pswdenc"): hexadecimal text of the
// password's UTF-16LE bytes sealed by the suite's local data protection.
// A scheduler is given this form instead of the password itself.
#pragma once

#include <string>
#include <string_view>

#include "std/secure.h"

namespace ZRBK {

// Opens the protected form. Text that is not hexadecimal, data that does not
// open on this machine and account, or bytes that are no UTF-16LE text all
// raise message 1 ("Invalid password").
ZRSTD::SecureString DecodeProtectedPassword(std::string_view hexText);

// The protected form of a password (UTF-8 in, hexadecimal text out).
std::string EncodeProtectedPassword(const ZRSTD::SecureString& password);

}  // namespace ZRBK
